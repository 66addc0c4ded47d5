# The two commands of the README; bare `make` only shows them.
.PHONY: help run test build deps

help:
	@echo "make run    # install, build, run the system (for now: a demonstration in a temporary sandbox)"
	@echo "make test   # install, build, run every test through CTest"

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja >/dev/null
	@cmake --build build -j $$(nproc)

# Runs the system inside a temporary sandbox: a short demonstration of each deliverable, ending
# with the setup application's headless bring-up (its window needs a display). Builds only the
# programs it runs.
run: deps
	@cmake -S . -B build -G Ninja >/dev/null
	@cmake --build build -j $$(nproc) --target tervix_executables tervix_app_bundle
	@bash scripts/demo.sh build

test:
	@bash scripts/test.sh
