# The commands a newcomer types. Each installs what is missing first (scripts/setup).
.PHONY: run test bench setup package

# Build the launcher against the bundled demo portal and open it.
run:
	bash scripts/run-demo

# Every test, headless (starts its own X server and test servers).
test:
	bash scripts/test

setup:
	bash scripts/setup

# The Debian package of the shipped launcher, build/release/duskmire_<version>_amd64.deb, for the
# portal given as DUSKMIRE_PORTAL_BASE=https://... (scripts/package).
package:
	bash scripts/package "$(DUSKMIRE_PORTAL_BASE)"

# The shipped Windows launcher, one file, build/windows-release/duskmire.exe, for the portal given as
# DUSKMIRE_PORTAL_BASE=https://... (cross-built with mingw-w64; the libraries are built once).
.PHONY: windows
windows:
	@test -n "$(DUSKMIRE_PORTAL_BASE)" || { echo "usage: make windows DUSKMIRE_PORTAL_BASE=https://portal.example.org" >&2; exit 2; }
	bash scripts/setup
	cmake --preset windows-release "-DDUSKMIRE_PORTAL_BASE=$(DUSKMIRE_PORTAL_BASE)" >/dev/null
	cmake --build --preset windows-release -j "$${DUSKMIRE_JOBS:-2}"
	bash scripts/windows-installer build/windows-release/duskmire.exe

# Speed and memory of the check and the download on a generated 2 GiB client, each against a
# baseline measured in the same run (bench/run).
bench:
	bash bench/run

# Every fuzz target for a minute each (clang's libFuzzer, in build/fuzz); see fuzz/run.
.PHONY: fuzz
fuzz:
	bash fuzz/run 60
