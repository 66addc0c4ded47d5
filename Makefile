# The README's commands; bare `make` only shows them.
.PHONY: help run test install uninstall programs

# The compiler cache keys objects relative to the checkout, as scripts/test.sh does, so `make run`
# and `make test` share objects, and so do two clones on one machine.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

help:
	@echo "make run        # install what running needs, build, run the system in a temporary sandbox"
	@echo "make test       # install the test peers too, build, run every test through CTest"
	@echo "sudo make install    # install the built application in /opt/tervix (README: Install)"
	@echo "sudo make uninstall  # remove Tervix and what it made on this machine (README: Uninstall)"

# Only the programs: the tests and benchmarks, and their packages, come with `make test`.
programs:
	@bash scripts/install-deps.sh run
	@cmake -S . -B build -G Ninja -DTERVIX_TESTS=OFF -DTERVIX_BENCH=OFF >/dev/null
	@cmake --build build -j $$(nproc) --target tervix_executables tervix_app_bundle

# Runs the system inside a temporary sandbox: a short demonstration of each deliverable, then
# the setup application's headless bring-up and its window (offscreen, with screenshots of its
# tabs, where there is no display). Exits non-zero when a step failed.
run: programs
	@bash scripts/demo.sh build

test:
	@bash scripts/test.sh

# As root, after a build of your own (make run), so the build folder stays yours.
install:
	@test -d "build/Tervix Setup.app" || { echo "build first, as yourself: make run (or make programs)" >&2; exit 1; }
	@cmake --install build

uninstall:
	@bash scripts/uninstall.sh
