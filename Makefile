# Set-up, demo, tests and benchmarks of Trellbix on a Debian machine.
#   make demo   a real design search, printed
#   make test   C++ unit tests (ASan + UBSan) and the R package tests
#   make bench  speed of the searches and of the information states

R_LIB := $(CURDIR)/build/lib
CPP_BUILD := $(CURDIR)/build/cpp
BENCH_BUILD := $(CURDIR)/build/bench
DEB_PACKAGES := r-base-dev r-cran-cpp11 r-cran-testthat cmake googletest g++ make
RSCRIPT := R_LIBS=$(R_LIB) Rscript

.PHONY: all deps install demo test cpp-test r-test bench format format-check clean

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

r-test: install
	$(RSCRIPT) tests/run_testthat.R

test: cpp-test r-test

bench: install
	cmake -S tests/cpp -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTRELLBIX_SANITIZE=OFF -DTRELLBIX_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j2 --target trellbix_bench
	$(BENCH_BUILD)/trellbix_bench_blocks
	$(BENCH_BUILD)/trellbix_bench_crossed
	$(RSCRIPT) bench/bench.R
	$(RSCRIPT) bench/bench_limits.R

CPP_FILES = $(shell git ls-files 'src/*.cc' 'src/*.h' 'tests/cpp/*.cc' 'tests/cpp/*.h' 'bench/*.cc')

format:
	clang-format -i $(CPP_FILES)

# Fails when formatting would change anything.
format-check:
	clang-format --dry-run --Werror $(CPP_FILES)

clean:
	rm -rf build src/*.o src/*/*.o src/*.so
