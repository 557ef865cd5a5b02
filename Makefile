# Thin wrapper: the real work is in run.sh and CMake.
#   make install [PREFIX=/usr/local] [DESTDIR=]   builds the program in BUILD (configured
#                                                 if needed) and installs it with CMake
#   make uninstall [BUILD=build]                  removes what that install wrote
# JOBS (default: the number of processors) sets the build's parallel jobs.
PREFIX ?= /usr/local
DESTDIR ?=
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
.PHONY: demo test clean install uninstall
demo:
	bash run.sh demo
test:
	bash run.sh test
clean:
	rm -rf build out
install:
	test -f "$(BUILD)/CMakeCache.txt" || cmake -S . -B "$(BUILD)" -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=OFF
	cmake --build "$(BUILD)" -j "$(JOBS)"
	DESTDIR="$(DESTDIR)" cmake --install "$(BUILD)" --prefix "$(PREFIX)"
uninstall:
	DESTDIR="$(DESTDIR)" cmake --build "$(BUILD)" --target uninstall
