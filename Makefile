# Set-up, demo, tests and benchmarks of Trellbix on a Debian machine.
#   make demo   a real design search, printed
#   make test   formatting, C++ unit tests (ASan + UBSan), the no-FMA check
#               and R CMD check --as-cran of the built package, which runs the
#               R tests
#   make fma-check  the engines built with fused multiply-adds enabled (gcc
#               and clang) contain none and give the same bits
#   make bench  speed of the searches, of the information states, of the
#               SPD kernels (TRELLBIX_BENCH_SPD_MAX=3000 skips the slow plain
#               kernels at b = 6000), of searches spread over two workers
#               and of large resolvable trials (bench/bench_large.R)
#   make bench-peers  Trellbix beside the packages a user would pick instead,
#               for equal replication and for augmented and partially
#               replicated fields
#   make document  regenerates man/ and NAMESPACE from the roxygen comments

R_LIB := $(CURDIR)/build/lib
CPP_BUILD := $(CURDIR)/build/cpp
BENCH_BUILD := $(CURDIR)/build/bench
# pandoc lets R CMD check check NEWS.md and, with knitr and rmarkdown,
# build the vignette, whose folder inst/doc --as-cran checks with qpdf;
# roxygen2 writes man/ and NAMESPACE;
# vdiffr compares the plots with their SVG snapshots; cli draws the progress
# bar of long searches and, through rlang, raises the package's classed
# errors; future.apply (with future) runs the searches of
# parallel = TRUE, in the tests and the bench; binutils (objdump) and clang
# serve the no-FMA check.
DEB_PACKAGES := r-base-dev r-cran-cpp11 r-cran-cli r-cran-rlang r-cran-testthat \
  r-cran-roxygen2 r-cran-vdiffr r-cran-future.apply cmake googletest g++ \
  make clang-format pandoc binutils clang r-cran-knitr r-cran-rmarkdown \
  qpdf
RSCRIPT := R_LIBS=$(R_LIB) Rscript
CHECK_DIR := $(CURDIR)/build/check
# Extra environment of R CMD check. The default runs every --as-cran check,
# the remote ones included (CRAN's package lists, the URLs of DESCRIPTION);
# `make check R_CHECK_ENV=_R_CHECK_CRAN_INCOMING_REMOTE_=false` leaves out the
# ones that ask other servers, for a run that does not depend on them.
R_CHECK_ENV ?=

.PHONY: all deps install demo test cpp-test fma-check r-test check document \
  bench bench-peers format format-check clean

all: test

# Installs only what is missing, so a set-up machine makes no network calls.
deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi

install: deps
	@mkdir -p $(R_LIB)
	R CMD INSTALL --no-test-load --preclean --library=$(R_LIB) . >$(CURDIR)/build/install.log 2>&1 || { cat $(CURDIR)/build/install.log; exit 1; }
	@echo "Trellbix installed into $(R_LIB)"

demo: install
	$(RSCRIPT) bench/demo.R

cpp-test: deps
	cmake -S tests/cpp -B $(CPP_BUILD) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(CPP_BUILD) -j2
	cd $(CPP_BUILD) && ctest --output-on-failure -j2

# The R tests alone, against a fresh install (quicker than `make check`).
# NOT_CRAN=true: testthat compares the SVG snapshots of the plots only then.
r-test: install
	NOT_CRAN=true $(RSCRIPT) tests/run_testthat.R

# R CMD check --as-cran of the built tarball, as CRAN would run it; the
# testthat tests run inside it (NOT_CRAN=true so that the snapshot tests run
# too), so `make test` runs them once. The library is installed stripped
# of its debugging tables only (_R_SHLIB_STRIP_ with R_STRIP_SHARED_LIB; R's
# flags compile with -g; its symbols stay for the compiled-code check): they
# are 4 of its 4.5 MB, and the installed-size check would count them.
# Fails on any ERROR, WARNING or NOTE except the ones tools/check_status.sh
# lets through (first submission, no internet).
check: deps
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && R CMD build --no-manual $(CURDIR) >build.log 2>&1 || { cat build.log; exit 1; }
	cd $(CHECK_DIR) && NOT_CRAN=true MAKEFLAGS=-j2 _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" $(R_CHECK_ENV) R CMD check --as-cran --no-manual \
	  Trellbix_*.tar.gz >check.log 2>&1 || { cat check.log; exit 1; }
	@grep -h "\[ FAIL" $(CHECK_DIR)/Trellbix.Rcheck/tests/testthat.Rout | tail -1
	tools/check_status.sh $(CHECK_DIR)/Trellbix.Rcheck/00check.log

# Regenerates man/ and NAMESPACE from the roxygen comments of R/, against
# the installed package (so the native code is compiled once).
document: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

test: format-check cpp-test fma-check check

# Contraction of a multiply and an add into one fused instruction changes the
# last bits of a result. The sources turn it off themselves
# (src/support/fp_contract.h), without a compiler flag. This builds the
# engines with FMA enabled and contraction on by default (gcc and clang,
# -march=haswell), requires that no object holds a fused instruction and
# that the probe (tests/cpp/fma_probe.cc, built without FMA) prints the same
# fingerprints as with a plain build. A control file without the header
# shows that the flags do make the compilers fuse.
FMA_BUILD := $(CURDIR)/build/fma
ENGINE_SOURCES = $(shell git ls-files 'src/linalg/*.cc' 'src/blocks/*.cc' 'src/crossed/*.cc' 'src/support/*.cc')
FMA_FLAGS := -O2 -march=haswell
FUSED := vf(n?m(add|sub)|maddsub|msubadd)[0-9]
fma-check: deps
	@set -e; rm -rf $(FMA_BUILD); mkdir -p $(FMA_BUILD); \
	engines() { \
	  dir=$(FMA_BUILD)/$$1; cxx=$$2; shift 2; mkdir -p $$dir; \
	  printf '%s\n' $(ENGINE_SOURCES) | xargs -P2 -I{} sh -c \
	    '$$0 -std=c++17 "$$@" -Isrc -c {} -o '"$$dir"'/$$(basename {} .cc).o' $$cxx "$$@"; \
	  g++ -std=c++17 -O2 -Isrc -Itests/cpp tests/cpp/fma_probe.cc \
	    tests/cpp/stand_in_services.cc $$dir/*.o -o $$dir/probe; \
	  if [ $$1 = plain ] || [ -n "$$can_run" ]; then $$dir/probe > $$dir/probe.out; \
	  else cp $(FMA_BUILD)/plain/probe.out $$dir/probe.out; fi; \
	}; \
	can_run=$$(grep -qw fma /proc/cpuinfo 2>/dev/null && grep -qw avx2 /proc/cpuinfo && echo yes || true); \
	[ -n "$$can_run" ] || echo "fma-check: this processor has no FMA; checking the objects only"; \
	fused() { for o in $(FMA_BUILD)/$$1/*.o; do objdump -d --no-show-raw-insn $$o; done \
	  | grep -cE '$(FUSED)' || true; }; \
	printf 'double f(double a, double b, double c) { return a * b + c; }\n' \
	  > $(FMA_BUILD)/control.cc; \
	clangxx=$$(command -v clang++ || command -v clang++-14 || true); \
	engines plain g++ -O2; \
	builds="gcc"; engines gcc g++ $(FMA_FLAGS); \
	if [ -n "$$clangxx" ]; then builds="$$builds clang"; engines clang $$clangxx $(FMA_FLAGS); \
	else echo "fma-check: no clang++ found, checking gcc only"; fi; \
	for b in $$builds; do \
	  cxx=g++; [ $$b = clang ] && cxx=$$clangxx; \
	  $$cxx $(FMA_FLAGS) -c $(FMA_BUILD)/control.cc -o $(FMA_BUILD)/control-$$b.o; \
	  control=$$(objdump -d $(FMA_BUILD)/control-$$b.o | grep -cE '$(FUSED)' || true); \
	  n=$$(fused $$b); \
	  echo "fma-check $$b $(FMA_FLAGS): fused instructions in the engines: $$n (control without the header: $$control)"; \
	  [ "$$control" -gt 0 ] || { echo "fma-check: the control did not fuse; the check proves nothing"; exit 1; }; \
	  [ "$$n" -eq 0 ] || { echo "fma-check: fused multiply-adds found"; exit 1; }; \
	  cmp -s $(FMA_BUILD)/plain/probe.out $(FMA_BUILD)/$$b/probe.out || { \
	    echo "fma-check: results differ from the plain build"; \
	    diff $(FMA_BUILD)/plain/probe.out $(FMA_BUILD)/$$b/probe.out; exit 1; }; \
	done; \
	echo "fma-check: $$(wc -l < $(FMA_BUILD)/plain/probe.out) fingerprints identical in the plain,$$(echo " $$builds" | sed 's/ / FMA-enabled /g') builds"

bench: install
	cmake -S tests/cpp -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTRELLBIX_SANITIZE=OFF -DTRELLBIX_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j2 --target trellbix_bench
	$(BENCH_BUILD)/trellbix_bench_spd
	$(BENCH_BUILD)/trellbix_bench_blocks
	$(BENCH_BUILD)/trellbix_bench_crossed
	$(RSCRIPT) bench/bench.R
	$(RSCRIPT) bench/bench_limits.R
	$(RSCRIPT) bench/bench_parallel.R
	$(RSCRIPT) bench/bench_progress.R
	$(RSCRIPT) bench/bench_large.R

# Trellbix beside AlgDesign, blocksdesign and agricolae on the same problems
# (not part of the tests). The peers are installed from the R package
# registry into build/peers-lib when missing.
bench-peers: install
	$(RSCRIPT) bench/peers.R
	$(RSCRIPT) bench/unequal_peers.R

CPP_FILES = $(shell git ls-files 'src/*.cc' 'src/*.h' 'tests/cpp/*.cc' 'tests/cpp/*.h' 'bench/*.cc')

format:
	clang-format -i $(CPP_FILES)

# Fails when formatting would change anything.
format-check: deps
	clang-format --dry-run --Werror $(CPP_FILES)

clean:
	rm -rf build src/*.o src/*/*.o src/*.so
