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

# Runs the system's main program; until the setup application exists, a short demonstration
# of the deliverables built so far inside a temporary sandbox. Builds only the programs it runs.
run: deps
	@cmake -S . -B build -G Ninja >/dev/null
	@cmake --build build -j $$(nproc) --target tervix_executables tervix_app_bundle
	@bash scripts/demo.sh build

test:
	@bash scripts/test.sh
