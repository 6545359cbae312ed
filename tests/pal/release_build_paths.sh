#!/usr/bin/env bash
# The optimised build (the one scripts/run starts and an install copies)
# must not load a library from the checkout it was built in: configure one
# and check that no file of it is compiled with a path into third_party.
set -euo pipefail
source_dir="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
cmake -S "$source_dir" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
commands="$tree/compile_commands.json"
grep -q 'src/pal/onnx_runtime.cpp' "$commands" || { echo "onnx_runtime.cpp is not compiled on its own"; exit 1; }
if grep -q 'third_party/onnxruntime' "$commands"; then
  echo "the optimised build names a library inside the checkout:"
  grep -o 'QUIL_ONNXRUNTIME_LIB_DEFAULT[^ ]*' "$commands" | head -1
  exit 1
fi
echo "no path into the checkout"
