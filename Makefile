# Entry points: `make run` and `make test` install what is missing, build and run.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build run test install package-test bench bench-media bench-mqtt bench-python bench-vision fuzz sanitize thread-safety clean

all: build

deps:
	@scripts/install-deps.sh

# The configure step's output goes to a log, shown only when it fails.
$(BUILD_DIR)/CMakeCache.txt:
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) \
	  > $(BUILD_DIR)/configure.log 2>&1 || { cat $(BUILD_DIR)/configure.log; exit 1; }

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# What the demo needs and nothing more (no test suite): the library comes with
# ordalo-run. One list, to extend when the demo uses more modules.
RUN_TARGETS = ordalo-run ordalo_examples ordalo_media ordalo_broker ordalo_vision
RUN_GRAPH ?= examples/graphs/demo_people.json
# The demo runs in DEMO_DIR on copies of the graph files, so that what it
# reads and writes (vtest.avi, clip.mp4, out_people/, out/, the .jsonl files)
# stays out of the source tree: relative paths in a graph file are relative to
# the file's folder. vtest.avi, a pedestrian video from Debian's opencv-doc
# package, is fetched once into $(BUILD_DIR)/data (where the tests find it
# too) by scripts/fetch-vtest.sh, which takes only the video out of the
# package, when the graph names it. The synthetic square's clip is made once,
# when the graph names it, by demo_clip.json (the synthetic source encoded
# with VideoWriter, which writes to a temporary name and renames it into
# place, so that a clip that was not finished never sits at clip.mp4).
DEMO_DIR = $(BUILD_DIR)/demo
RUN_TOOL = $(abspath $(BUILD_DIR))/tools/ordalo-run
RUN_FILE = $(DEMO_DIR)/$(notdir $(RUN_GRAPH))
VTEST = $(BUILD_DIR)/data/vtest.avi
# The people demo is one stream through one heavy detector: OpenCV's own
# threads are what can make it faster, so it may use them (ordalo's vision
# modules otherwise give OpenCV one thread per worker).
RUN_ENV = ORDALO_OPENCV_THREADS=default

run: deps $(BUILD_DIR)/CMakeCache.txt
	@echo "building $(RUN_TARGETS) (log: $(BUILD_DIR)/run-build.log)"
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS) \
	  > $(BUILD_DIR)/run-build.log 2>&1 || { tail -50 $(BUILD_DIR)/run-build.log; exit 1; }
	@mkdir -p $(DEMO_DIR) && cp $(sort $(wildcard examples/graphs/*.json $(dir $(RUN_GRAPH))*.json)) $(DEMO_DIR)/
	@if grep -q '"vtest.avi"' $(RUN_FILE); then \
	  scripts/fetch-vtest.sh $(VTEST) && ln -sf $(abspath $(VTEST)) $(DEMO_DIR)/vtest.avi; fi
	@if grep -q '"clip.mp4"' $(RUN_FILE) && ! test -f $(DEMO_DIR)/clip.mp4; then \
	  echo "making the demo's clip $(DEMO_DIR)/clip.mp4"; $(RUN_TOOL) -q $(DEMO_DIR)/demo_clip.json; fi
	@# The synthetic demo's verdict on the detections is an INFO line of
	@# EXAMPLE: shown, beside the warnings and errors of every category (why a
	@# URL failed). The report ends with what the lines and zones counted.
	@$(RUN_ENV) $(RUN_TOOL) --show-info=EXAMPLE $(RUN_FILE)
	@case "$(notdir $(RUN_GRAPH))" in \
	  demo_people.json) echo "demo output in $(DEMO_DIR): out_people/ (video, snapshots) and people.jsonl";; \
	  *) echo "demo output in $(DEMO_DIR): out/ (video, snapshots) and detections.jsonl";; esac

# The page test of ordalo-run --http runs in a headless Chromium: its packages
# come with the tests, not with the demo.
test: build
	@scripts/install-deps.sh browser
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory package-test

# Installs into a staging prefix and builds outside projects against it: the
# package consumer (through CMake, through CMake with C++14 asked for, which
# ordalo::core raises to C++17, and through pkg-config alone) and the
# getting-started application; the installed ordalo-run must find its example
# modules, and the installed Python package its module libraries.
package-test: build
	rm -rf $(BUILD_DIR)/stage $(BUILD_DIR)/package-test $(BUILD_DIR)/package-test-cxx14 \
	  $(BUILD_DIR)/package-test-pc $(BUILD_DIR)/hello-test $(BUILD_DIR)/python-test
	cmake --install $(BUILD_DIR) --prefix $(CURDIR)/$(BUILD_DIR)/stage > /dev/null
	cmake -S tests/package -B $(BUILD_DIR)/package-test \
	  -DCMAKE_PREFIX_PATH=$(CURDIR)/$(BUILD_DIR)/stage > /dev/null
	cmake --build $(BUILD_DIR)/package-test -j $(JOBS) > /dev/null
	$(BUILD_DIR)/package-test/package_consumer
	cmake -S tests/package -B $(BUILD_DIR)/package-test-cxx14 -DCMAKE_CXX_STANDARD=14 \
	  -DCMAKE_PREFIX_PATH=$(CURDIR)/$(BUILD_DIR)/stage > /dev/null
	cmake --build $(BUILD_DIR)/package-test-cxx14 -j $(JOBS) > /dev/null
	$(BUILD_DIR)/package-test-cxx14/package_consumer
	tests/package/pkg_config_consumer.sh $(CURDIR)/$(BUILD_DIR)/stage $(BUILD_DIR)/package-test-pc
	cmake -S examples/hello -B $(BUILD_DIR)/hello-test \
	  -DCMAKE_PREFIX_PATH=$(CURDIR)/$(BUILD_DIR)/stage > /dev/null
	cmake --build $(BUILD_DIR)/hello-test -j $(JOBS) > /dev/null
	$(BUILD_DIR)/hello-test/ordalo_hello
	$(BUILD_DIR)/stage/bin/ordalo-run --check $(BUILD_DIR)/stage/share/ordalo/graphs/demo.json
	tests/package/python_consumer.sh $(CURDIR)/$(BUILD_DIR)/stage $(CURDIR)/$(BUILD_DIR)/python-test

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Sanitizer builds of the whole test suite: make sanitize SAN=thread
SAN ?= address,undefined
# The runner (and with it the cluster, HTTP and Python runner tests) is
# checked under AddressSanitizer; ThreadSanitizer keeps to the libraries.
SAN_TOOLS = $(if $(findstring thread,$(SAN)),OFF,ON)
sanitize: deps
	cmake -S . -B build-$(subst $(comma),-,$(SAN)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORDALO_SANITIZE=$(SAN) -DORDALO_BUILD_TOOLS=$(SAN_TOOLS) $(CMAKE_ARGS)
	cmake --build build-$(subst $(comma),-,$(SAN)) -j $(JOBS)
	cd build-$(subst $(comma),-,$(SAN)) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

comma := ,

# Benchmarks of the library beside its peers (oneTBB flow graph, spdlog,
# hand-written threads and queues); not part of `make test`. Builds
# ordalo_bench in $(BENCH_DIR), runs every scenario and prints the table of
# ratios. BENCH_ARGS go to ordalo_bench, e.g. BENCH_ARGS=--quick or
# BENCH_ARGS='--benchmark_filter=^a_'; bench/README.md has the latest figures.
BENCH_DIR ?= build-bench
BENCH_ARGS ?=
bench:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORDALO_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target ordalo_bench ordalo_frame_path
	$(BENCH_DIR)/bench/ordalo_bench $(BENCH_ARGS)
	@$(MAKE) --no-print-directory bench-mqtt BENCH_MQTT_ARGS="$(filter --quick,$(BENCH_ARGS))"
	@$(MAKE) --no-print-directory bench-media BENCH_MEDIA_ARGS="$(filter --quick,$(BENCH_ARGS))"
	@$(MAKE) --no-print-directory bench-python BENCH_PYTHON_ARGS="$(filter --quick,$(BENCH_ARGS))"
	@$(MAKE) --no-print-directory bench-vision BENCH_VISION_ARGS="$(filter --quick,$(BENCH_ARGS))"

# MqttPublisher beside plain libmosquitto through a local mosquitto that the
# binary starts (bench/README.md, MQTT); `make bench` runs it too.
BENCH_MQTT_ARGS ?=
bench-mqtt:
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORDALO_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target ordalo_bench_mqtt
	$(BENCH_DIR)/bench/ordalo_bench_mqtt $(BENCH_MQTT_ARGS)

# VideoSource decoding beside ffmpeg processes (bench/README.md, media);
# `make bench` runs it too. Runs in $(BENCH_DIR), where it keeps its clip.
BENCH_MEDIA_ARGS ?=
bench-media:
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORDALO_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target ordalo_media_decode
	cd $(BENCH_DIR) && bench/ordalo_media_decode $(BENCH_MEDIA_ARGS)

# Python modules beside C++ ones (bench/README.md, Python); `make bench` runs it too.
BENCH_PYTHON_ARGS ?=
bench-python:
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORDALO_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target ordalo_bench_passthrough ordalo_python_ext
	PYTHONPATH=$(BENCH_DIR)/python /usr/bin/python3 bench/python_modules.py \
	  --plugin $(BENCH_DIR)/bench/libordalo_bench_passthrough.so $(BENCH_PYTHON_ARGS)

# People counting on vtest.avi through VideoSource, PeopleDetector, Tracker and
# RegionAnalytics beside one plain FFmpeg + OpenCV process per stream
# (bench/README.md, vision): the whole series on every core, then on two
# (VISION_WIDE_CPUS, VISION_NARROW_CPUS: taskset lists), about 5 minutes;
# `make bench` runs it too. The video is the one the tests and the demo use.
BENCH_VISION_ARGS ?=
bench-vision:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORDALO_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target ordalo_vision_people
	bench/vision_people.sh $(BENCH_DIR) $(abspath $(VTEST)) $(BENCH_VISION_ARGS)

# libFuzzer targets of the readers (clang, ASan+UBSan) in build-fuzz, each run
# FUZZ_SECONDS; findings land in build-fuzz/fuzz-artifacts.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORDALO_BUILD_FUZZERS=ON -DORDALO_SANITIZE=address,undefined -DORDALO_BUILD_TESTS=OFF \
	  -DORDALO_BUILD_TOOLS=OFF -DORDALO_BUILD_EXAMPLES=OFF $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run_fuzzers.sh build-fuzz $(FUZZ_SECONDS)

# Clang's lock analysis (-Wthread-safety -Werror) over every source of the
# build, compile only, against libc++ with its lock annotations; configured in
# build-thread-safety. Checks every ORDALO_GUARDED_BY, _REQUIRES and _EXCLUDES.
thread-safety:
	@scripts/install-deps.sh thread-safety bench
	JOBS=$(JOBS) scripts/check-thread-safety.sh build-thread-safety

clean:
	rm -rf $(BUILD_DIR) build-*
