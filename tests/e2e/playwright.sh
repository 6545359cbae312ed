# Sourced by the scripts that drive pages in headless Chromium.
# install_playwright <node folder> <orig home>: playwright-core, exactly as
# tests/e2e/package-lock.json locks it, in the node folder; never a browser
# (Debian's /usr/bin/chromium is used). Runs beside each other that share the
# folder take turns: the lock makes the others wait, then find it installed.
install_playwright() {
  local node_dir="$1" orig_home="$2" locked
  locked="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  mkdir -p "$node_dir"
  (
    flock 9
    if ! cmp -s "$locked/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
      cp "$locked/package.json" "$locked/package-lock.json" "$node_dir/"
      cd "$node_dir" && HOME="$orig_home" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
    fi
  ) 9>"$node_dir/.install.lock"
}
