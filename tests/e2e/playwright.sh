# Sourced by the scripts that drive pages in headless Chromium.
# install_playwright <node folder> <orig home>: playwright-core, exactly as
# tests/e2e/package-lock.json locks it, in the node folder; never a browser
# (Debian's Chromium is used, see below). Runs beside each other that share the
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

# The browser the runs drive (QUIL_E2E_CHROMIUM chooses another): Debian's
# headless shell when it is there, which renders the pages with the same
# engine as the full browser without the full browser's own layers; on two
# cores it took about a third less processor time for a part of the page tests.
# Without it, /usr/bin/chromium.
if [ -z "${QUIL_E2E_CHROMIUM:-}" ]; then
  QUIL_E2E_CHROMIUM=/usr/bin/chromium
  if [ -x /usr/bin/chromium-headless-shell ]; then QUIL_E2E_CHROMIUM=/usr/bin/chromium-headless-shell; fi
fi
export QUIL_E2E_CHROMIUM
