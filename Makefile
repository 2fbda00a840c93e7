# Set-up, demo, tests and benchmarks of Trellbix on a Debian machine.
#   make demo   a real design search, printed
#   make test   formatting, C++ unit tests (ASan + UBSan), and R CMD check
#               --as-cran of the built package, which runs the R tests
#   make bench  speed of the searches and of the information states
#   make document  regenerates man/ and NAMESPACE from the roxygen comments

R_LIB := $(CURDIR)/build/lib
CPP_BUILD := $(CURDIR)/build/cpp
BENCH_BUILD := $(CURDIR)/build/bench
# pandoc lets R CMD check check NEWS.md; roxygen2 writes man/ and NAMESPACE;
# vdiffr compares the plots with their SVG snapshots; cli draws the progress
# bar of long searches.
DEB_PACKAGES := r-base-dev r-cran-cpp11 r-cran-cli r-cran-testthat \
  r-cran-roxygen2 r-cran-vdiffr cmake googletest g++ make clang-format pandoc
RSCRIPT := R_LIBS=$(R_LIB) Rscript
CHECK_DIR := $(CURDIR)/build/check
# Extra environment of R CMD check. The default runs every --as-cran check,
# the remote ones included (CRAN's package lists, the URLs of DESCRIPTION);
# `make check R_CHECK_ENV=_R_CHECK_CRAN_INCOMING_REMOTE_=false` leaves out the
# ones that ask other servers, for a run that does not depend on them.
R_CHECK_ENV ?=

.PHONY: all deps install demo test cpp-test r-test check document bench format \
  format-check clean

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
# too), so `make test` runs them once. Fails on any ERROR, WARNING or NOTE
# except the ones tools/check_status.sh lets through (first submission, no
# internet).
check: deps
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && R CMD build --no-manual $(CURDIR) >build.log 2>&1 || { cat build.log; exit 1; }
	cd $(CHECK_DIR) && NOT_CRAN=true MAKEFLAGS=-j2 $(R_CHECK_ENV) R CMD check --as-cran --no-manual \
	  Trellbix_*.tar.gz >check.log 2>&1 || { cat check.log; exit 1; }
	@grep -h "\[ FAIL" $(CHECK_DIR)/Trellbix.Rcheck/tests/testthat.Rout | tail -1
	tools/check_status.sh $(CHECK_DIR)/Trellbix.Rcheck/00check.log

# Regenerates man/ and NAMESPACE from the roxygen comments of R/, against
# the installed package (so the native code is compiled once).
document: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

test: format-check cpp-test check

bench: install
	cmake -S tests/cpp -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTRELLBIX_SANITIZE=OFF -DTRELLBIX_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j2 --target trellbix_bench
	$(BENCH_BUILD)/trellbix_bench_blocks
	$(BENCH_BUILD)/trellbix_bench_crossed
	$(RSCRIPT) bench/bench.R
	$(RSCRIPT) bench/bench_limits.R
	$(RSCRIPT) bench/bench_progress.R

CPP_FILES = $(shell git ls-files 'src/*.cc' 'src/*.h' 'tests/cpp/*.cc' 'tests/cpp/*.h' 'bench/*.cc')

format:
	clang-format -i $(CPP_FILES)

# Fails when formatting would change anything.
format-check: deps
	clang-format --dry-run --Werror $(CPP_FILES)

clean:
	rm -rf build src/*.o src/*/*.o src/*.so
