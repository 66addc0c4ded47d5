# The two commands of the README; bare `make` only shows them.
.PHONY: help run test build deps

help:
	@echo "make run    # install, build, run the system in a temporary sandbox, ending with the setup window"
	@echo "make test   # install, build, run every test through CTest"

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja >/dev/null
	@cmake --build build -j $$(nproc)

# Runs the system inside a temporary sandbox: a short demonstration of each deliverable, then
# the setup application's headless bring-up and its window (offscreen, with screenshots of its
# tabs, where there is no display). Builds only the programs it runs.
run: deps
	@cmake -S . -B build -G Ninja >/dev/null
	@cmake --build build -j $$(nproc) --target tervix_executables tervix_app_bundle
	@bash scripts/demo.sh build

test:
	@bash scripts/test.sh
