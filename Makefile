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

# The shipped launchers take the operator's settings as variables named like the cache variables,
# given on the command line (make hands them to the scripts in the environment):
#   DUSKMIRE_PORTAL_BASE=https://...  DUSKMIRE_MANIFEST_KEY="$(cat NAME.pub)"  DUSKMIRE_SITE_URL=...
#   DUSKMIRE_DISCORD_URL=...  DUSKMIRE_WHATSAPP_URL=...  DUSKMIRE_DOWNLOAD_STREAMS=N
# (scripts/release-settings). Each build ends with a line naming its portal, keys and files in flight.

# The Debian package of the shipped launcher, build/release/duskmire_<version>_amd64.deb.
package:
	bash scripts/package

# The shipped Windows launcher, one file, build/windows-release/duskmire.exe (cross-built with
# mingw-w64; the libraries are built once), and its per-user installer,
# build/windows-release/duskmire-setup.exe (scripts/windows-release).
.PHONY: windows
windows:
	bash scripts/windows-release

# Speed and memory of the check and the download on a generated 2 GiB client, each against a
# baseline measured in the same run (bench/run; DUSKMIRE_BENCH_PROFILE=quick: a few files, once).
bench:
	bash bench/run

# Every fuzz target for a minute each, or DUSKMIRE_FUZZ_SECONDS (clang's libFuzzer, in build/fuzz);
# see fuzz/run.
.PHONY: fuzz
fuzz:
	bash fuzz/run "$${DUSKMIRE_FUZZ_SECONDS:-60}"
