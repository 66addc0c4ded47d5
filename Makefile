# The two commands of the README.
.PHONY: run test build deps

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja >/dev/null
	@cmake --build build -j $$(nproc)

# Runs the system's main program; until the setup application exists, a short demonstration
# of the deliverables built so far inside a temporary sandbox.
run: build
	@bash scripts/demo.sh build

test:
	@bash scripts/test.sh
