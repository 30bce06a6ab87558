# Writes the agent's SHA-256 as a header (replaced only when it changed): cmake -DAGENT=... -DOUT=... -P
file(SHA256 "${AGENT}" sha)
set(text "// Written by the build: the SHA-256 of the agent built with this wizard.\n#pragma once\n#define OV_AGENT_SHA256 \"${sha}\"\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
