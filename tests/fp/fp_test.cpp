/*
 * Checks the hardware fingerprint. IsPlaceholder decides which firmware strings carry no identity,
 * and PrimaryMAC picks one 6-byte interface address. Hardware trims and upper-cases the UUID,
 * board serial and MAC, joins them with '|' and returns the SHA-256 hex of that text. Most tests
 * pass Hardware a fake query and a fake interface list, so each part can be made present, a
 * placeholder or failing. The last test drives the no-argument form through JSON fixtures under
 * the platform directory. A bad part becomes empty but keeps its separator, and Hardware fails
 * when all three parts are empty.
 */
#include "fp/fp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/gotext.h"
#include "base/ossl.h"
#include "testutil/testutil.h"

namespace ov::fp {
namespace {

using platform::netif::Interface;
using platform::wmi::Row;

// Each constant is built with an explicit length of 6 because its bytes contain NUL, which would
// end a string built from the literal alone. Six bytes is the length PrimaryMAC accepts, and the
// cases below show the lower-case, colon-separated hex each one yields.
const std::string kMac1 = std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6);
const std::string kMac2 = std::string("\x02\x00\x00\x00\x00\x02", 6);
const std::string kMac3 = std::string("\x0a\x0b\x0c\x0d\x0e\x0f", 6);

// Fields not named in the designated initialiser keep their defaults, so these interfaces set only
// a name, an address and the loopback flag.
Interface Nic(std::string name, std::string hw, bool loopback = false) {
  return Interface{.name = std::move(name), .hardwareAddr = std::move(hw), .loopback = loopback};
}

// A management query answered from a table of WQL text → rows; a missing entry fails the query.
QueryFn FakeQuery(std::map<std::string, std::vector<Row>> answers) {
  // The map is moved into the lambda so it lives as long as the returned QueryFn. Lookup is by
  // exact WQL text, so any change to the query Hardware sends turns that part into a failed query.
  return [answers = std::move(answers)](std::string_view ns, std::string_view wql) -> Result<std::vector<Row>> {
    EXPECT_EQ(ns, platform::wmi::kDefaultNamespace);
    auto it = answers.find(std::string(wql));
    if (it == answers.end()) return Fail("0x8004100e invalid namespace");
    return it->second;
  };
}

ListFn FakeList(std::vector<Interface> list) {
  return [list = std::move(list)]() -> Result<std::vector<Interface>> { return list; };
}

std::vector<Row> OneRow(std::string_view key, std::string_view value) {
  Row row;
  row[key] = value;
  return {row};
}

// These must equal, character for character, the text Hardware sends, because FakeQuery keys its
// answers on it.
constexpr const char* kUuidQuery = "SELECT UUID FROM Win32_ComputerSystemProduct";
constexpr const char* kSerialQuery = "SELECT SerialNumber FROM Win32_BaseBoard";

class FpTest : public ::testing::Test {
 protected:
  // tmp_ is declared before the two ScopedEnv members, so it is constructed first and its Join can
  // be used in their initialisers; members are built in declaration order.
  FpTest() : dataDir_("OV_AGENT_DATA_DIR", tmp_.Join("data")), platformDir_("OV_PLATFORM_DIR", tmp_.Join("platform")) {}
  testutil::TempDir tmp_;
  testutil::ScopedEnv dataDir_;
  testutil::ScopedEnv platformDir_;
};

TEST(FpIsPlaceholder, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  // Trimmed, case-insensitive matches of known filler words count as placeholders, as do runs of
  // eight or more of only '0', only 'f'/'F' or only '-'. Seven such characters, a mix like zeros
  // with dashes or F with a dash, and filler followed by more words are all real values.
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"0", true},
      {"N/A", true},
      {" OEM ", true},
      {"None", true},
      {"NULL", true},
      {"Empty", true},
      {"Default string", true},
      {"Not Applicable", true},
      {"System Serial Number", true},
      {"To Be Filled By O.E.M.", true},
      {"\t to be filled by o.e.m. \n", true},
      {"00000000", true},
      {"0000000000", true},
      {"FFFFFFFF-", false},
      {"ffffffffffffffff", true},
      {"FFFFFFFF", true},
      {"--------", true},
      {"0000000", false},  // 7 characters: a value
      {"fffffff", false},
      {"-------", false},
      {"00000000-0000-0000-0000-000000000000", false},  // mixes zeros and dashes
      {"00", false},
      {"To Be Filled", false},
      {"CN1234567", false},
      {"4C4C4544-0042-3510-8052-B4C04F4E4D32", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlaceholder(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(FpPrimaryMAC, SelectionCases) {
  struct Case {
    std::string what;
    std::vector<Interface> list;
    std::string want;
  };
  // Example: ETH2 and eth1 compare as eth2 and eth1 in the first pass, so eth1 wins with kMac2. In
  // the second pass names stay as given, and 'T' (0x54) sorts before 't' (0x74), so TUN0 beats
  // tap1.
  const Case cases[] = {
      {"Latin name sorts before Chinese by bytes", {Nic("以太网", kMac2), Nic("Ethernet", kMac1)}, "00:1a:2b:3c:4d:5e"},
      {"sorted by lower-cased name in the first pass", {Nic("ETH2", kMac3), Nic("eth1", kMac2)}, "02:00:00:00:00:02"},
      {"non-ASCII letters are lower-cased too before sorting",
       {Nic("Ébc", kMac1), Nic("éaa", kMac2)},
       "02:00:00:00:00:02"},
      {"loopback skipped even with a 6-byte address",
       {Nic("a-loop", kMac1, true), Nic("eth0", kMac2)},
       "02:00:00:00:00:02"},
      {"virtual names skipped while a real card exists",
       {Nic("vEthernet (Default Switch)", kMac1), Nic("VMware Network Adapter VMnet8", kMac1),
        Nic("VirtualBox Host-Only", kMac1), Nic("Hyper-V Virtual", kMac1), Nic("Bluetooth PAN", kMac1),
        Nic("TAP-Windows Adapter", kMac1), Nic("tun0", kMac1), Nic("Loopback Pseudo", kMac1), Nic("zz real", kMac3)},
       "0a:0b:0c:0d:0e:0f"},
      {"only a virtual switch: chosen in the second pass",
       {Nic("vEthernet (WSL)", kMac2), Nic("lo", "", true)},
       "02:00:00:00:00:02"},
      {"second pass keeps names unchanged (upper before lower)",
       {Nic("tap1", kMac1), Nic("TUN0", kMac3)},
       "0a:0b:0c:0d:0e:0f"},
      {"second pass takes a loopback with a 6-byte address", {Nic("lo", kMac1, true)}, "00:1a:2b:3c:4d:5e"},
      {"addresses of other lengths never count",
       {Nic("ib0", std::string(20, '\x01')), Nic("fw0", std::string(8, '\x02')), Nic("ppp0", "")},
       ""},
      {"no interfaces", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PrimaryMAC(c.list), c.want) << c.what;
}

TEST_F(FpTest, DigestOfAKnownMachine) {
  // The UUID has surrounding spaces and lower-case hex, and the serial is lower-case; the expected
  // digest shows both are trimmed and upper-cased, as the MAC is.
  QueryFn query = FakeQuery({{kUuidQuery, OneRow("UUID", " 4c4c4544-0042-3510-8052-b4c04f4e4d32 ")},
                             {kSerialQuery, OneRow("SerialNumber", "cn1234")}});
  Result<std::string> fp = Hardware(query, FakeList({Nic("Ethernet", kMac1)}));
  ASSERT_TRUE(fp.has_value()) << fp.error().Message();
  // SHA-256 of "4C4C4544-0042-3510-8052-B4C04F4E4D32|CN1234|00:1A:2B:3C:4D:5E"
  EXPECT_EQ(*fp, "134c3a9a49152d0ebab76c38be935e184157039c88d2ee4f050a153e5748bca1");
}

TEST_F(FpTest, PlaceholdersLeaveEmptyPartsWithTheirSeparators) {
  QueryFn query = FakeQuery(
      {{kUuidQuery, OneRow("UUID", "To Be Filled By O.E.M.")}, {kSerialQuery, OneRow("SerialNumber", "0000000000")}});
  Result<std::string> fp = Hardware(query, FakeList({Nic("Ethernet", kMac1)}));
  ASSERT_TRUE(fp.has_value());
  // SHA-256 of "||00:1A:2B:3C:4D:5E"
  EXPECT_EQ(*fp, "2caa3dad56106b3ab9beab75b9e5e85f04c233355851a5596a167edc0386b506");
}

TEST_F(FpTest, FailedQueriesAndListingCountAsEmptyParts) {
  // A failing interface lister is treated like an empty list.
  ListFn failing = []() -> Result<std::vector<Interface>> { return Fail("getifaddrs: out of memory"); };
  // Both queries fail (no answers), no interface: nothing identifies the machine.
  Result<std::string> none = Hardware(FakeQuery({}), failing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "无法获取任何硬件标识");

  // Zero rows, a row without the property, a placeholder MAC list: still nothing.
  QueryFn empty = FakeQuery({{kUuidQuery, {}}, {kSerialQuery, OneRow("Product", "X99")}});
  // The serial row lacks a SerialNumber property, which counts as empty just like zero rows do.
  // The only interface is a loopback with no address.
  Result<std::string> alsoNone = Hardware(empty, FakeList({Nic("lo", "", true)}));
  ASSERT_FALSE(alsoNone.has_value());
  EXPECT_EQ(alsoNone.error().Message(), "无法获取任何硬件标识");
}

TEST_F(FpTest, NonASCIILettersAreUpperCasedAsUnicode) {
  QueryFn query =
      FakeQuery({{kUuidQuery, OneRow("UUID", "uuid-é-ı")}, {kSerialQuery, OneRow("SerialNumber", "sn-ß-σ-я-ｚ")}});
  Result<std::string> fp = Hardware(query, FakeList({}));
  ASSERT_TRUE(fp.has_value()) << fp.error().Message();
  // The expected text shows Unicode upper-casing: é and ı become É and I, and σ, я and the
  // fullwidth z become their capitals, while ß is kept as is. An empty interface list leaves the
  // MAC part empty, but the trailing separator stays.
  EXPECT_EQ(*fp, ossl::Sha256Hex("UUID-É-I|SN-ß-Σ-Я-Ｚ|"));
}

TEST_F(FpTest, AllZeroDashedUuidIsARealValue) {
  // No serial answer is configured, so that query fails. The dashed all-zero UUID is kept because
  // a mix of zeros and dashes is no placeholder.
  QueryFn query = FakeQuery({{kUuidQuery, OneRow("UUID", "00000000-0000-0000-0000-000000000000")}});
  Result<std::string> fp = Hardware(query, FakeList({}));
  ASSERT_TRUE(fp.has_value());
  // SHA-256 of "00000000-0000-0000-0000-000000000000||"
  EXPECT_EQ(*fp, "bf5bd31e445a27cf9e70df905af36520741a897779d666c2fd800d4bd2535a27");
}

TEST_F(FpTest, ProductionPathUsesTheWmiFixturesAndTheInterfaceList) {
  std::filesystem::create_directories(tmp_.Join("platform/wmi"));
  testutil::WriteAll(tmp_.Join("platform/wmi/Win32_ComputerSystemProduct.json"),
                     R"([{"UUID":"4c4c4544-0042-3510-8052-b4c04f4e4d32"}])");
  testutil::WriteAll(tmp_.Join("platform/wmi/Win32_BaseBoard.json"), R"([{"SerialNumber":"System Serial Number"}])");
  Result<std::vector<Interface>> nics = platform::netif::List();
  ASSERT_TRUE(nics.has_value());
  // The expected MAC comes from the same PrimaryMAC choice over the real interfaces, upper-cased,
  // so the test holds on any host, even one where it is empty.
  std::string mac = gotext::ToUpperASCII(PrimaryMAC(*nics));

  Result<std::string> fp = Hardware();
  ASSERT_TRUE(fp.has_value()) << fp.error().Message();
  // The fixture serial is a placeholder, so the middle part is empty.
  EXPECT_EQ(*fp, ossl::Sha256Hex("4C4C4544-0042-3510-8052-B4C04F4E4D32||" + mac));
}

}  // namespace
}  // namespace ov::fp
