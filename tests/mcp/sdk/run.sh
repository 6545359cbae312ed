#!/usr/bin/env bash
# quil-mcp driven by the official MCP TypeScript SDK: seeds a private store,
# then sdk.test.mjs spawns quil-mcp through the SDK's StdioClientTransport.
#
#   run.sh <quil-mcp> <mcp_sdk_seed_store> [node folder]
#
# The SDK is installed with `npm ci`, exactly as package-lock.json pins it,
# into the node folder (default: ./mcp-sdk-node under the current directory)
# when it is missing there.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
server="$1"
seed="$2"
node_dir="${3:-$PWD/mcp-sdk-node}"

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "mcp sdk: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

orig_home="${HOME:-/tmp}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

"$seed" "$tmp/data"
"$seed" "$tmp/many" --extra-tasks 123

mkdir -p "$node_dir"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/@modelcontextprotocol/sdk" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
  (cd "$node_dir" && HOME="$orig_home" npm ci --no-audit --no-fund --loglevel=error)
fi

QUIL_MCP_BINARY="$server" QUIL_MCP_TEST_DB="$tmp/data/quil.db" QUIL_MCP_TEST_MANY_DB="$tmp/many/quil.db" QUIL_MCP_TEST_HOME="$tmp" \
  QUIL_MCP_SDK_NODE_DIR="$node_dir" node --test --test-reporter=tap "$here/sdk.test.mjs"
