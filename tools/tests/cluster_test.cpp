// Cameras shared out among ordalo-run workers through Redis: the assignment
// in process, then several worker processes against a real redis-server on a
// free loopback port, each camera a short looped clip paced in real time.
// Every worker's frames are logged (FrameLog: camera and time, one file per
// worker), which is what tells who ran which camera when.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run/cluster_redis.h"
#include "run/cluster_table.h"
#include "run/cluster_worker.h"
#include "test_util.h"

// Tests the cluster code in three layers: plain functions for the URL, the camera entry and the
// choice of owner; a ClusterWorker inside the test with a host that records its calls; and spawned
// ordalo-run processes. The worker layers share the Redis class, which runs the server and edits
// the table behind the workers' backs. PickOwner is the yardstick: a test computes the expected
// owners with it and polls until hosts or frame logs agree. For processes the evidence runs from
// the FrameLog files through Frames() into the checks on running cameras and overlaps, which are
// made after the workers have stopped.
extern char** environ;

namespace ordalo {
namespace run {
namespace {

using ordalo::test::TempDir;
using ordalo::test::WaitFor;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// In process: the URL, the table's entries, the assignment.

TEST(ClusterUrlTest, ReadsHostPortAndNameAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
    std::string name;
  };
  // A URL without a port gets 6379, and the brackets round an IPv6 address are not part of the
  // host. Refused are another scheme, an empty or absent name, ports 0, 70000 (above 65535) and x,
  // an empty host, and an unclosed bracket. A colon in the name is refused too; it is the
  // separator in keys such as site:cameras.
  const Case cases[] = {
      {"redis://127.0.0.1:6380/site", true, "127.0.0.1", 6380, "site"},
      {"redis://cache.local/site-2", true, "cache.local", 6379, "site-2"},
      {"redis://[::1]:7000/a.b_c", true, "::1", 7000, "a.b_c"},
      {"http://127.0.0.1:6379/site", false, "", 0, ""},
      {"redis://127.0.0.1:6379/", false, "", 0, ""},
      {"redis://127.0.0.1:6379", false, "", 0, ""},
      {"redis://127.0.0.1:0/site", false, "", 0, ""},
      {"redis://127.0.0.1:70000/site", false, "", 0, ""},
      {"redis://127.0.0.1:x/site", false, "", 0, ""},
      {"redis://:6379/site", false, "", 0, ""},
      {"redis://127.0.0.1/si:te", false, "", 0, ""},
      {"redis://[::1/site", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClusterAddress address;
    std::string error;
    ASSERT_EQ(ParseClusterUrl(c.text, &address, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      // For a refused URL the contents of the address are left unchecked; the test asks for a
      // message and nothing else.
      continue;
    }
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.name, c.name);
  }
}

// The url member is taken out of the entry and whatever else it holds becomes module parameters.
// Those are strings, so JSON true arrives as "true" and the number 640 as "640".
TEST(ClusterTableTest, ACameraIsItsUrlAndItsOwnParameters) {
  Camera camera;
  std::string error;
  ASSERT_TRUE(ParseCamera(
      "c1",
      R"({"url": "rtsp://10.0.0.1/s", "pixel_format": "bgr", "loop": true, "max_width": 640})",
      &camera, &error));
  EXPECT_EQ(camera.url, "rtsp://10.0.0.1/s");
  EXPECT_EQ(camera.params,
            (ModuleParamSet{{"pixel_format", "bgr"}, {"loop", "true"}, {"max_width", "640"}}));
  // These cover no JSON, JSON that is not an object, a url that is not a string, an empty url and
  // a missing one. The message has to name the camera, since the entry may be one of many in the
  // table.
  for (const char* bad : {"", "[1]", "{\"url\": 3}", "{\"url\": \"\"}", "{\"path\": \"a\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCamera("c1", bad, &camera, &error));
    EXPECT_NE(error.find("camera [c1]"), std::string::npos) << error;
  }
  std::string value;
  // CameraValue accepts a bare URL or a whole JSON object. A URL with quotes in it shows that the
  // bare form is escaped: it must come back from ParseCamera unchanged.
  ASSERT_TRUE(CameraValue("c2", "a \"b\".mp4", &value, &error));
  ASSERT_TRUE(ParseCamera("c2", value, &camera, &error));
  EXPECT_EQ(camera.url, "a \"b\".mp4");
  EXPECT_TRUE(CameraValue("c2", R"({"url": "a.mp4", "loop": true})", &value, &error));
  EXPECT_FALSE(CameraValue("c2", R"({"loop": true})", &value, &error));
  EXPECT_FALSE(CameraValue("", "a.mp4", &value, &error));
}

// Workers agree on owners without talking to one another because PickOwner depends on the camera
// id and the set of worker ids, not on their order. The first loop records the owners among four
// workers; the later one compares them with the owners among three.
TEST(RendezvousTest, EveryWorkerPicksTheSameOwnerAndALostWorkerMovesOnlyItsShare) {
  const std::vector<std::string> workers = {"host-a-101", "host-b-202", "host-c-303", "host-d-404"};
  std::vector<std::string> reversed(workers.rbegin(), workers.rend());
  std::map<std::string, std::string> owner;
  std::map<std::string, int> share;
  for (int i = 0; i < 2000; ++i) {
    const std::string camera = "cam" + std::to_string(i);
    owner[camera] = PickOwner(camera, workers);
    // The order in which a worker lists the others changes nothing.
    ASSERT_EQ(PickOwner(camera, reversed), owner[camera]);
    ++share[owner[camera]];
  }
  // Close to a quarter each.
  for (const std::string& w : workers) {
    // 2000 cameras over 4 workers make 500 each on average. With an even hash the standard
    // deviation is about 19 (the root of 2000 * 1/4 * 3/4), so limits of 400 and 600 lie some five
    // deviations out.
    EXPECT_GT(share[w], 400) << w;
    EXPECT_LT(share[w], 600) << w;
  }
  // Losing a worker moves its cameras and only those; so does adding it back.
  const std::vector<std::string> three = {"host-a-101", "host-c-303", "host-d-404"};
  for (const auto& entry : owner) {
    const std::string now = PickOwner(entry.first, three);
    if (entry.second != "host-b-202") {
      EXPECT_EQ(now, entry.second) << entry.first;
    } else {
      EXPECT_NE(now, "host-b-202");
    }
  }
  // With no workers there is no owner, which is expressed as an empty id.
  EXPECT_EQ(PickOwner("cam1", {}), "");
  // Ids that only differ in where they are cut weigh differently.
  EXPECT_NE(RendezvousWeight("ab", "c"), RendezvousWeight("a", "bc"));
}

// ---------------------------------------------------------------------------
// Processes, and a Redis server for them.

// Whether a line of `log` holds `first` and, after it, `then`.
bool HasLine(const std::string& log, const std::string& first, const std::string& then) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(first);
    // The second search starts behind the end of the first match, so the two texts cannot share
    // characters. Trying the first match alone is enough: the rest of the line behind a later
    // match is contained in the rest behind the first.
    if (at != std::string::npos && line.find(then, at + first.size()) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The result is compared directly with the t_us of frames logged by other processes, so both sides
// must count on the same clock. CLOCK_MONOTONIC is not moved by changes to the wall time. For
// example 2 s and 500000 ns give 2000500.
long long MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A file that does not exist reads as empty text. Frames() relies on this while a worker has not
// yet created its log, and the password test for workers that may never write one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process with its standard output and error in files.
class Child {
 public:
  // `env` ("NAME=VALUE") is added to the environment.
  Child(const std::string& binary, std::vector<std::string> args, const std::string& out,
        const std::string& err, std::vector<std::string> env = {})
      : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC drops what an earlier child left under the same name. Manage() reuses its two files
    // for each command, so without it a check could match old output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or move from here until
    // posix_spawn has returned. That is why the binary's name is inserted before this loop; args
    // is taken by value because argv wants writable characters.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The library's logging defaults come from ORDALO_* variables: the child
    // gets the defaults whatever the environment of the tests says.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("ORDALO_", 0) != 0) envp.push_back(*e);
    }
    // Added after the filter above, so an ORDALO_* variable that a test passes on purpose still
    // reaches the child.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // A child inherits the signal mask of the thread that spawns it. The empty mask makes sure
    // that the SIGTERM the tests send is not blocked there; the flag below is what makes
    // posix_spawn apply it.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
      // -1 marks a child that never started: running() is false, Exited() is true and Wait() gives
      // -1. It must not reach kill(), where pid -1 means every process the caller may signal; the
      // pid_ > 0 test in running() keeps it out.
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A failed ASSERT leaves a test early, and the workers still running then end here. Waiting
  // after the kill collects the exit status, so that no zombie stays behind.
  ~Child() {
    if (running()) {
      kill(pid_, SIGCONT);
      Signal(SIGKILL);
      Wait();
    }
  }

  // This reflects what Exited() or Wait() has collected. A child that ended by itself still counts
  // as running until one of them reaps it; up to then its pid cannot be given to another process,
  // which is what makes kill() on it sound.
  bool running() const { return pid_ > 0 && !exited_; }
  // Whether it has exited, without waiting.
  bool Exited() {
    if (pid_ <= 0 || exited_) return true;
    int status = 0;
    // waitpid returns 0 while the child runs and hands out the exit status once. The result is
    // therefore stored at once, and later calls answer from exited_ and code_.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    // A child ended by a signal gets the code a shell would show: SIGTERM (15) gives 143 and
    // SIGKILL (9) gives 137. A child that handles SIGTERM and exits with 143 reads the same.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  void Signal(int sig) {
    if (running()) kill(pid_, sig);
  }
  // The exit code (128 + signal for a signal), or -1 at the deadline.
  int Wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    if (exited_) return code_;
    int status = 0;
    // Polls instead of blocking in waitpid, so that a child that hangs fails the test at the
    // deadline. After a timeout exited_ stays false: the child can still be signalled and waited
    // for again, as the destructor does.
    const bool done = WaitFor(
        [&] {
          const pid_t r = waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        deadline);
    if (!done) return -1;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_;
  std::string err_;
};

// Debian's redis-server on a loopback port, without persistence.
class Redis {
 public:
  explicit Redis(const TempDir& dir, int port = 0) : dir_(dir), port_(port) {}
  ~Redis() { Stop(); }

  // Before Start: the server asks for this password, and this side sends it.
  void RequirePassword(const std::string& password) { password_ = password; }

  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // A port that is already set is tried first, which is what Restart() needs. Otherwise a free
      // one is picked, and a failed attempt moves on to another, because a different process can
      // take the port between the pick and the server's bind.
      if (port_ == 0 || attempt > 0) port_ = ordalo::test::FreeServerPort();
      std::vector<std::string> args = {
          "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
          "",       "--appendonly",        "no",     "--dir",     dir_.path()};
      if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
      server_.reset(
          new Child(ORDALO_REDIS_SERVER, args, dir_.File("redis.out"), dir_.File("redis.err")));
      // The wait ends when the server answers or when its process has died, so a port that is
      // taken does not cost the full ten seconds. The second Ping() tells the two outcomes apart.
      if (WaitFor([&] { return Ping() || !Alive(); }, milliseconds(10000)) && Ping()) return true;
      server_.reset();
      // After Restart() no other port will do: running workers carry the old one in their URL.
      if (fixed_) return false;
    }
    return false;
  }
  // The same port again, as a restarted server has.
  bool Restart() {
    Stop();
    fixed_ = true;
    return Start();
  }
  void Stop() {
    if (!server_) return;
    // The kill gives the server no chance to save, and it runs without persistence. Table, leases
    // and worker keys are gone after a Stop(), and the outage tests build on that.
    server_->Signal(SIGKILL);
    server_->Wait();
    server_.reset();
  }
  int port() const { return port_; }
  std::string Url(const std::string& name) const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  RedisReply Command(const std::vector<std::string>& args) {
    std::string error;
    return link().Command(args, milliseconds(5000), &error);
  }

 private:
  bool Alive() { return server_ && !server_->Exited(); }
  bool Ping() {
    std::string error;
    RedisReply reply = link().Command({"PING"}, milliseconds(500), &error);
    return reply && reply.Text() == "PONG";
  }
  RedisLink& link() {
    // A link belongs to one port and is built again when Start() has moved to another. After
    // Restart() the port is the same and the link is kept. The password is read when the link is
    // built, hence RequirePassword() has to come before Start().
    if (!link_ || link_port_ != port_) {
      link_.reset(new RedisLink("127.0.0.1", port_, {"", password_}));
      link_port_ = port_;
    }
    return *link_;
  }

  const TempDir& dir_;
  int port_;
  std::string password_;
  bool fixed_ = false;
  std::unique_ptr<Child> server_;
  std::unique_ptr<RedisLink> link_;
  int link_port_ = 0;
};

// ---------------------------------------------------------------------------
// One worker in process, on a host that records what it is asked to do.

// Which cameras run on any host, and whether one ever ran on two at once.
struct Everywhere {
  // Shared by the hosts of several workers in one test. The flag latches: once a camera has run
  // twice at the same time it stays set, so an overlap too short for a polling test to see is
  // still caught.
  std::mutex mutex;
  std::map<std::string, int> running ORDALO_GUARDED_BY(mutex);
  bool doubled ORDALO_GUARDED_BY(mutex) = false;
};

// Takes the place of the host that would run the cameras, and keeps what the worker asked for. The
// getters return copies made under the lock, so a test can compare them while the worker goes on.
// Without an Everywhere the host checks nothing across workers; with one, that object must outlive
// it.
class RecordingHost : public CameraHost {
 public:
  explicit RecordingHost(Everywhere* everywhere = nullptr) : everywhere_(everywhere) {}
  bool StartCamera(const Camera& camera) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the refusal is looked up, so that a test can count the attempts on a camera
    // that never runs.
    starts_.push_back(camera);
    if (refuse_.count(camera.id) != 0) return false;
    running_.insert(camera.id);
    if (everywhere_ != nullptr) {
      // The host's own mutex is held first and the shared one second, here and in StopCameras.
      // Taking them the other way round anywhere could deadlock two hosts.
      std::lock_guard<std::mutex> all(everywhere_->mutex);
      if (++everywhere_->running[camera.id] > 1) everywhere_->doubled = true;
    }
    return true;
  }
  void StopCameras(const std::vector<std::string>& ids) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& id : ids) {
      // An id that does not run here leaves the shared count alone, so a repeated stop cannot push
      // it below the true number.
      if (running_.erase(id) != 0 && everywhere_ != nullptr) {
        std::lock_guard<std::mutex> all(everywhere_->mutex);
        --everywhere_->running[id];
      }
    }
  }
  void OwnerChanged(const std::string& worker, const std::string& camera, const std::string& from,
                    const std::string& to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty side stays empty in the text: taking a free camera reads "w1: a  -> w1" with two
    // blanks, and giving one up reads "w1: b w1 -> " with a blank at the end. The tests search for
    // these exact strings.
    changes_.push_back(worker + ": " + camera + " " + from + " -> " + to);
  }
  void Refuse(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_.insert(id);
  }
  std::set<std::string> Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }
  std::vector<Camera> Starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  std::vector<std::string> Changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  Everywhere* const everywhere_;
  std::mutex mutex_;
  std::set<std::string> refuse_ ORDALO_GUARDED_BY(mutex_);
  std::set<std::string> running_ ORDALO_GUARDED_BY(mutex_);
  std::vector<Camera> starts_ ORDALO_GUARDED_BY(mutex_);
  std::vector<std::string> changes_ ORDALO_GUARDED_BY(mutex_);
};

class ClusterWorkerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start()); }

  // The worker is started before it is returned and keeps calling the host, so the host has to be
  // declared before the worker in a test and is then destroyed after it. The lease of one second
  // keeps waits for an expiry short.
  std::unique_ptr<ClusterWorker> NewWorker(const std::string& id, CameraHost* host) {
    ClusterOptions options;
    EXPECT_TRUE(ParseClusterUrl(redis_.Url("site"), &options.address, &error_)) << error_;
    options.worker_id = id;
    options.ttl = milliseconds(1000);
    auto worker = std::make_unique<ClusterWorker>(options, host);
    worker->Start();
    return worker;
  }
  // Writes the table entry as it is, without going through CameraValue, so a test can also store
  // one that does not parse.
  void Put(const std::string& id, const std::string& json) {
    ASSERT_TRUE(redis_.Command({"HSET", "site:cameras", id, json}));
  }
  std::string Get(const std::string& key) { return redis_.Command({"GET", key}).Text(); }

  TempDir dir_;
  // Declared after dir_, because the server works in that directory: members are destroyed in
  // reverse order, so the server is stopped before its directory goes.
  Redis redis_{dir_};
  std::string error_;
};

TEST_F(ClusterWorkerTest, TakesWhatTheTableHoldsAndFollowsItsChanges) {
  ordalo::test::CapturingLogSink logs;
  RecordingHost host;
  host.Refuse("refused");
  Put("a", R"({"url": "a.mp4"})");
  Put("b", R"({"url": "b.mp4", "pixel_format": "bgr"})");
  Put("bad", "not json");
  Put("refused", R"({"url": "r.mp4"})");
  std::unique_ptr<ClusterWorker> worker = NewWorker("w1", &host);
  ASSERT_TRUE(WaitFor([&] { return host.Running() == std::set<std::string>{"a", "b"}; }));
  // The owner key names the worker, after its generation.
  EXPECT_EQ(Get("site:owner:a"), "1 w1");
  // Two, although the table holds four entries: the refused camera and the one that does not parse
  // are not among the worker's cameras.
  ASSERT_TRUE(WaitFor([&] { return worker->GetStatus().cameras.size() == 2; }));
  EXPECT_EQ(worker->GetStatus().workers, 1u);

  // A changed entry starts again from the new one; a removed one stops.
  Put("a", R"({"url": "a2.mp4"})");
  ASSERT_TRUE(redis_.Command({"HDEL", "site:cameras", "b"}));
  ASSERT_TRUE(WaitFor([&] {
    const auto starts = host.Starts();
    // The set of running cameras does not tell the old a from the new one, since the id is the
    // same. The last recorded start must carry the new URL as well.
    return host.Running() == std::set<std::string>{"a"} && starts.back().url == "a2.mp4";
  }));
  EXPECT_EQ(Get("site:owner:b"), "");
  // Starting again from the changed entry took a new generation, so the number in front of the
  // worker id went from 1 to 2.
  EXPECT_EQ(Get("site:owner:a"), "2 w1");
  // The refused camera was tried once, the bad entry said once.
  size_t refused = 0;
  for (const Camera& camera : host.Starts()) refused += camera.id == "refused" ? 1 : 0;
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(logs.Count("site:cameras: camera [bad] is not a JSON object"), 1u);
  EXPECT_EQ(Get("site:owner:refused"), "");

  // The checks below read at once, without WaitFor: Stop() must not return before the cameras are
  // stopped and the keys deleted.
  worker->Stop();
  EXPECT_TRUE(host.Running().empty());
  // Leaving gives everything up at once.
  EXPECT_EQ(Get("site:owner:a"), "");
  EXPECT_EQ(Get("site:worker:w1"), "");
  const auto changes = host.Changes();
  EXPECT_NE(std::find(changes.begin(), changes.end(), "w1: b w1 -> "), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), "w1: a  -> w1"), changes.end());
}

TEST_F(ClusterWorkerTest, AJoiningWorkerGetsItsShareHandedOverWithoutADouble) {
  for (int i = 0; i < 12; ++i) Put("cam" + std::to_string(i), R"({"url": "x.mp4"})");
  Everywhere everywhere;
  // Both hosts report to the same Everywhere, so a camera that w2 starts before w1 has stopped it
  // sets the flag checked at the end.
  RecordingHost first_host(&everywhere), second_host(&everywhere);
  std::unique_ptr<ClusterWorker> first = NewWorker("w1", &first_host);
  ASSERT_TRUE(WaitFor([&] { return first_host.Running().size() == 12; }));
  std::unique_ptr<ClusterWorker> second = NewWorker("w2", &second_host);
  std::set<std::string> mine;
  for (int i = 0; i < 12; ++i) {
    const std::string camera = "cam" + std::to_string(i);
    if (PickOwner(camera, {"w1", "w2"}) == "w2") mine.insert(camera);
  }
  // If the hash gave w2 no camera at all, nothing would be handed over and the checks below would
  // pass without testing anything.
  ASSERT_FALSE(mine.empty());
  ASSERT_TRUE(WaitFor([&] { return second_host.Running() == mine; }));
  for (const std::string& camera : mine) EXPECT_EQ(first_host.Running().count(camera), 0u);
  EXPECT_EQ(first_host.Running().size() + mine.size(), 12u);
  ASSERT_TRUE(WaitFor([&] { return first->GetStatus().workers == 2; }));
  const auto changes = second_host.Changes();
  // The new owner must know whom it took the camera from, even though w1 had already given it up.
  // An empty name before the arrow would mean that the camera was taken as a free one.
  EXPECT_NE(std::find(changes.begin(), changes.end(), "w2: " + *mine.begin() + " w1 -> w2"),
            changes.end());

  // A second process with the same id waits for the first one's lease.
  {
    // The inner block ends the twin before the check that follows it, which thus also shows that
    // the twin's leaving took nothing away from the real w2.
    ordalo::test::CapturingLogSink logs;
    RecordingHost twin_host;
    std::unique_ptr<ClusterWorker> twin = NewWorker("w2", &twin_host);
    ASSERT_TRUE(WaitFor(
        [&] { return logs.HasSubstring("worker id [w2] holds a lease of another process"); }));
    EXPECT_TRUE(twin_host.Running().empty());
  }
  EXPECT_EQ(second_host.Running(), mine);
  std::lock_guard<std::mutex> lock(everywhere.mutex);
  EXPECT_FALSE(everywhere.doubled);
}

TEST(StreamCamerasTest, PostsEachChangeOfOwnerOnTheBus) {
  EventBus bus;
  std::mutex mutex;
  std::vector<Event> seen;
  bus.AddBusWatch([&](const Event& event) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(event);
    return EVENT_HANDLE_NULL;
  });
  ASSERT_TRUE(bus.Start());
  // The first argument may be null here because the test reports changes of owner and starts no
  // camera.
  StreamCameras cameras(nullptr, &bus);
  cameras.OwnerChanged("w3", "gate-1", "w2", "w3");
  cameras.OwnerChanged("w3", "gate-2", "w3", "");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 2;
  }));
  // The bus is stopped before the events are read below without the mutex that the watch takes.
  bus.Stop();
  EXPECT_EQ(seen[0].type, kEventOwnerChanged);
  EXPECT_EQ(seen[0].stream_id, "gate-1");
  EXPECT_EQ(seen[0].module_name, "cluster");
  EXPECT_EQ(seen[0].message, "worker [w3]: camera [gate-1] from [w2] to [w3]");
  // An empty new owner is spelled as none, without brackets, so it cannot be mistaken for a
  // worker's id.
  EXPECT_EQ(seen[1].message, "worker [w3]: camera [gate-2] from [w3] to none");
}

// One frame a worker logged.
struct Seen {
  long long t_us = 0;
  std::string worker;
};

// Runs real workers and judges them from outside, by their frame logs, output and exit codes. One
// clip serves the whole suite, while each test gets its own Redis, directory and workers.
// ClusterPasswordTest derives from it and starts the same server with a password.
class ClusterProcessTest : public testing::Test {
 protected:
  static constexpr int kTtlMs = 1000;

  // Runs once for each suite, so again for the derived one. The tear-down clears the pointer, and
  // the next suite makes its own clip. The graph gives a relative output path, which has to end up
  // beside the graph file, where Clip() looks for it.
  static void SetUpTestSuite() {
    clip_dir_ = new TempDir();
    // The cameras' clip: one second of the synthetic square, 25 frames of 64x48.
    const std::string graph = clip_dir_->Write("clip.json", R"({
      "source": {"class_name": "SyntheticVideoSource", "next_modules": ["encoder"],
                 "custom_params": {"streams": 1, "frames_per_stream": 25, "width": 64,
                                   "height": 48, "square_size": 8}},
      "encoder": {"class_name": "VideoWriter",
                  "custom_params": {"path": "clip.mp4", "fps": 25, "crf": 30}}})");
    Child maker(ORDALO_RUN_BINARY, {graph, "-q"}, clip_dir_->File("clip.out"),
                clip_dir_->File("clip.err"));
    ASSERT_EQ(maker.Wait(), 0) << maker.Err();
  }
  static void TearDownTestSuite() {
    delete clip_dir_;
    clip_dir_ = nullptr;
  }
  static std::string Clip() { return clip_dir_->File("clip.mp4"); }

  void SetUp() override {
    ASSERT_NE(clip_dir_, nullptr);
    ASSERT_TRUE(redis_.Start());
  }

  // A worker of cluster "site" with its own graph and frame log; few frames
  // are on their way at any time.
  Child* StartWorker(const std::string& id, std::vector<std::string> more = {},
                     std::vector<std::string> env = {}) {
    // The source names no URL, since the cameras come from the table. Looping keeps a clip of one
    // second going, and real-time pacing brings a frame every 40 ms, the spacing on which the time
    // windows below are built. The two limits of 2 bound what can still come out of a worker that
    // was frozen.
    const std::string graph = dir_.Write("worker-" + id + ".json", R"({
      "source": {"class_name": "VideoSource", "next_modules": ["log"],
                 "custom_params": {"loop": true, "realtime": true, "max_frames_in_flight": 2}},
      "log": {"class_name": "FrameLog", "max_input_queue_size": 2, "custom_params": {"path": ")" +
                                                                       FramesFile(id) + R"("}}})");
    // The lease is given in seconds: 1000 ms becomes "1.000000". Extra arguments go to the end,
    // after those every worker gets.
    std::vector<std::string> args = {
        graph,       "--plugin",         ORDALO_CLUSTER_TEST_PLUGIN,
        "--cluster", redis_.Url("site"), "--worker-id",
        id,          "--lease-ttl",      std::to_string(kTtlMs / 1000.0),
        "--json",    "--noprogress",     "--show-info",
        "CLUSTER"};
    args.insert(args.end(), more.begin(), more.end());
    // The map owns the child. The returned pointer is good until the test ends or the same id is
    // started again, also after the worker has exited.
    workers_[id].reset(
        new Child(ORDALO_RUN_BINARY, args, dir_.File(id + ".out"), dir_.File(id + ".err"), env));
    return workers_[id].get();
  }
  std::string FramesFile(const std::string& id) const {
    return dir_.File("frames-" + id + ".jsonl");
  }

  // ordalo-run --cluster ... ARGS (a camera command); its exit code.
  int Manage(const std::vector<std::string>& args, std::string* out = nullptr,
             std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"--cluster", redis_.Url("site")};
    all.insert(all.end(), args.begin(), args.end());
    Child tool(ORDALO_RUN_BINARY, all, dir_.File("manage.out"), dir_.File("manage.err"), env);
    // The command has to finish before its files are read. Both streams are joined, so a caller
    // need not know whether a message went to standard output or to standard error.
    const int code = tool.Wait();
    if (out != nullptr) *out = tool.Out() + tool.Err();
    return code;
  }
  // The range excludes its end, as in Cameras(): 0 to 9 writes cam0 to cam8. Writing an entry that
  // exists just replaces it, so the same call refills the table after a restart.
  void AddCameras(int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(redis_.Command(
          {"HSET", "site:cameras", "cam" + std::to_string(i), "{\"url\": \"" + Clip() + "\"}"}));
    }
  }
  static std::vector<std::string> Cameras(int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i < to; ++i) ids.push_back("cam" + std::to_string(i));
    return ids;
  }

  // Every frame every worker logged, per camera, in time order.
  std::map<std::string, std::vector<Seen>> Frames() const {
    std::map<std::string, std::vector<Seen>> frames;
    for (const auto& worker : workers_) {
      // Goes by the ids in workers_, which keeps workers that have exited or were killed, so their
      // frames still count.
      std::istringstream lines(ReadFile(FramesFile(worker.first)));
      std::string line;
      while (std::getline(lines, line)) {
        rapidjson::Document doc;
        // The files are read while workers append to them. A line that is only half written does
        // not parse and is skipped; the next poll finds it complete.
        if (doc.Parse(line.c_str()).HasParseError() || !doc.IsObject()) continue;
        frames[doc["camera"].GetString()].push_back({doc["t_us"].GetInt64(), worker.first});
      }
    }
    for (auto& entry : frames) {
      // Frames were gathered file by file, so those of one worker stand together. The checks below
      // walk them as one sequence in time and need this order.
      std::sort(entry.second.begin(), entry.second.end(),
                [](const Seen& a, const Seen& b) { return a.t_us < b.t_us; });
    }
    return frames;
  }

  // The workers that logged a frame of each camera in the last `window`.
  std::map<std::string, std::set<std::string>> RunningNow(milliseconds window = milliseconds(400)) {
    // At one frame every 40 ms, 400 ms span about ten frames. A running camera is thus seen
    // despite some jitter, while a stopped one drops out 400 ms after its last frame.
    const long long since = MonotonicUs() - window.count() * 1000;
    std::map<std::string, std::set<std::string>> running;
    for (const auto& entry : Frames()) {
      for (const Seen& s : entry.second) {
        if (s.t_us >= since) running[entry.first].insert(s.worker);
      }
    }
    return running;
  }

  // Whether each of `cameras` runs on exactly the worker rendezvous hashing
  // picks among `live`, and nothing else runs.
  bool RunsAsHashed(const std::vector<std::string>& cameras, const std::vector<std::string>& live) {
    const auto running = RunningNow();
    // Cameras that run without being asked for make the sizes differ. Comparing each set with a
    // single owner below also rejects a camera seen on two workers, so after a handover this turns
    // true once the old owner has been silent for the whole window.
    if (running.size() != cameras.size()) return false;
    for (const std::string& camera : cameras) {
      auto found = running.find(camera);
      if (found == running.end() ||
          found->second != std::set<std::string>{PickOwner(camera, live)}) {
        return false;
      }
    }
    return true;
  }

  // The longest time, over every camera and pair of workers, that two
  // workers both delivered frames of one camera. A worker's frames of a
  // camera form runs broken by gaps of more than 150 ms (frames come every
  // 40 ms); two runs of different workers overlap while both go on.
  long long LongestDoubleUs() const {
    long long longest = 0;
    for (const auto& entry : Frames()) {
      struct Run {
        std::string worker;
        long long begin, end;
      };
      std::vector<Run> runs;
      // Maps each worker to its latest run by index, because runs grows and references into it
      // would not last.
      std::map<std::string, size_t> open;
      for (const Seen& s : entry.second) {
        auto at = open.find(s.worker);
        // With frames of w1 at 0, 40, 80 and 400 ms, the first three extend one run from 0 to 80.
        // The gap of 320 ms is over the limit, so the last frame opens a new run that begins and
        // ends at 400.
        if (at != open.end() && s.t_us - runs[at->second].end <= 150000) {
          runs[at->second].end = s.t_us;
        } else {
          open[s.worker] = runs.size();
          runs.push_back({s.worker, s.t_us, s.t_us});
        }
      }
      for (size_t i = 0; i < runs.size(); ++i) {
        for (size_t j = i + 1; j < runs.size(); ++j) {
          if (runs[i].worker == runs[j].worker) continue;
          // If w1 runs from 0 to 80 ms and w2 from 60 to 200, this is 80 - 60 = 20 ms. Runs that
          // do not meet give a negative number, which longest, starting at 0, ignores.
          const long long both =
              std::min(runs[i].end, runs[j].end) - std::max(runs[i].begin, runs[j].begin);
          longest = std::max(longest, both);
        }
      }
    }
    return longest;
  }

  // The frames one worker delivered of a camera while another delivered it
  // too: with a frame of that other worker less than 200 ms before and one
  // less than 200 ms after it. A clean handover has none.
  size_t InterleavedFrames() const {
    // Complements LongestDoubleUs(), where a run of a single frame has no length: one stray frame
    // of w2 amid frames of w1 gives an overlap of 0 there but is counted here.
    size_t count = 0;
    for (const auto& entry : Frames()) {
      const std::vector<Seen>& seen = entry.second;
      for (size_t i = 0; i < seen.size(); ++i) {
        bool before = false, after = false;
        // Walks back from i - 1 to 0. The index is compared before it is decremented, so at 0 the
        // loop ends and seen[j] is not read with the wrapped value.
        for (size_t j = i; j-- > 0 && seen[i].t_us - seen[j].t_us < 200000;) {
          before = before || seen[j].worker != seen[i].worker;
        }
        for (size_t j = i + 1; j < seen.size() && seen[j].t_us - seen[i].t_us < 200000; ++j) {
          after = after || seen[j].worker != seen[i].worker;
        }
        // Frames of w1 at 0 and 80 ms with one of w2 at 40 count the middle one. A handover with
        // w1 at 0 and 40 and w2 at 80 and 120 counts none, as no frame has the other worker on
        // both sides.
        if (before && after) ++count;
      }
    }
    return count;
  }

  // The first frame of `camera` from another worker than `not_from` at or
  // after `since_us`; -1 when none.
  long long FirstFrameElsewhere(const std::string& camera, const std::string& not_from,
                                long long since_us) const {
    const auto frames = Frames();
    auto found = frames.find(camera);
    if (found == frames.end()) return -1;
    // The frames are in time order, so the first match is the earliest.
    for (const Seen& s : found->second) {
      if (s.t_us >= since_us && s.worker != not_from) return s.t_us;
    }
    return -1;
  }

  // Stops every worker with SIGTERM; each leaves and reports.
  void StopWorkers() {
    // Signals go to all workers before the first wait, so they leave together rather than handing
    // cameras on one after the other. A worker that was already reaped is skipped, which lets a
    // test kill one beforehand.
    for (auto& worker : workers_) worker.second->Signal(SIGTERM);
    for (auto& worker : workers_) {
      if (worker.second->running()) {
        EXPECT_EQ(worker.second->Wait(), 143) << worker.first;
      }
    }
  }

  static TempDir* clip_dir_;
  TempDir dir_;
  Redis redis_{dir_};
  std::map<std::string, std::unique_ptr<Child>> workers_;
};

TempDir* ClusterProcessTest::clip_dir_ = nullptr;

TEST(ClusterCommandLineTest, RefusesWhatItCannotCarryOut) {
  TempDir dir;
  const std::string graph = dir.Write("g.json", R"({"s": {"class_name": "VideoSource"}})");
  const std::string no_source = dir.Write("n.json", R"({"s": {"class_name": "Downscale"}})");
  // A port that was just found free and on which the test starts no server, so a connection is
  // expected to be refused at once.
  const std::string closed =
      "redis://127.0.0.1:" + std::to_string(ordalo::test::FreeServerPort()) + "/site";
  const std::string shared = dir.Write("shared.pw", "secret\n");
  // The mode is set explicitly because the one a new file gets depends on the umask. Here the
  // group and others may read the file, which is the reason for its refusal; the blank file gets
  // 0600 so that its content is what fails.
  chmod(shared.c_str(), 0644);
  const std::string blank = dir.Write("blank.pw", "\nsecret\n");
  chmod(blank.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // Code 2 stands for a command line or input that cannot be used, code 1 for a Redis that cannot
  // be reached. The address in most cases has no server behind it, so getting 2 there also shows
  // that the arguments are checked before a connection is tried.
  const Case cases[] = {
      {{"--camera-add", "a", "a.mp4"},
       2,
       "--camera-add, --camera-remove and --cameras need --cluster"},
      {{"--cluster", closed, "--camera-add", "a"},
       2,
       "option --camera-add needs a camera id and a URL"},
      {{"--cluster", closed, "--cameras", "--camera-remove", "a"}, 2, "one of --camera-add"},
      {{"--cluster", "redis://h:1/", "--cameras"}, 2, "names no cluster"},
      {{"--cluster", closed, "--lease-ttl", "0.01", graph}, 2, "--lease-ttl must be"},
      {{"--cluster", closed, "--camera-add", "a", "{\"loop\": true}"}, 2, "has no \"url\""},
      {{"--cluster", closed, "--cameras"}, 1, "cannot reach Redis at 127.0.0.1:"},
      {{"--cluster", closed, no_source}, 2, "--cluster needs a VideoSource in the graph file"},
      {{"--cluster", closed, "--redis-password-file", shared, "--cameras"},
       2,
       "Redis password file " + shared + " may be read by others (mode 0644)"},
      {{"--cluster", closed, "--redis-password-file", blank, "--cameras"}, 2, "holds no password"},
      {{"--cluster", closed, "--redis-password-file", dir.File("none"), "--cameras"},
       2,
       "cannot open Redis password file"},
      {{"--redis-password-file", blank, graph}, 2, "--redis-password-file needs --cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Child tool(ORDALO_RUN_BINARY, c.args, dir.File("out"), dir.File("err"));
    EXPECT_EQ(tool.Wait(), c.code);
    EXPECT_NE(tool.Err().find(c.line), std::string::npos) << tool.Err();
  }
}

TEST_F(ClusterProcessTest, ThreeWorkersShareNineCamerasAndFollowTheTableLive) {
  const std::vector<std::string> live = {"w1", "w2", "w3"};
  AddCameras(0, 9);
  for (const std::string& id : live) {
    // Port 0 lets the system choose, so tests running side by side do not collide. The port in use
    // is then read from the worker's log.
    StartWorker(id, id == "w1" ? std::vector<std::string>{"--http", "127.0.0.1:0"}
                               : std::vector<std::string>{});
  }
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 9), live); })) << workers_["w1"]->Err();

  // The live status names the worker, its cameras and the cluster's size.
  {
    static const std::string kServing = "serving http://127.0.0.1:";
    const std::string err = workers_["w1"]->Err();
    const size_t at = err.find(kServing);
    ASSERT_NE(at, std::string::npos) << err;
    httplib::Client client("127.0.0.1", std::atoi(err.c_str() + at + kServing.size()));
    client.set_read_timeout(30, 0);
    std::vector<std::string> mine;
    for (const std::string& camera : Cameras(0, 9)) {
      if (PickOwner(camera, live) == "w1") mine.push_back(camera);
    }
    std::string body;
    EXPECT_TRUE(WaitFor([&] {
      auto res = client.Get("/status");
      if (!res || res->status != 200) return false;
      body = res->body;
      rapidjson::Document status;
      // The members are tested before they are used: rapidjson asserts on a missing one, which
      // would end the test program instead of polling again.
      if (status.Parse(body.c_str()).HasParseError() || !status.IsObject() ||
          !status.HasMember("report") || !status["report"].HasMember("cluster")) {
        return false;
      }
      const auto& cluster = status["report"]["cluster"];
      std::vector<std::string> cameras;
      for (const auto& camera : cluster["cameras"].GetArray())
        cameras.push_back(camera.GetString());
      // The lists are compared in order. mine runs from cam0 to cam8, and with one digit per
      // camera that is the same whether sorted by number or by text.
      return std::string(cluster["worker"].GetString()) == "w1" &&
             cluster["workers"].GetUint64() == live.size() && cameras == mine;
    })) << body;
  }

  // Added through ordalo-run, the camera starts where the hash says; removed,
  // it stops there and nowhere else starts it.
  std::string out;
  ASSERT_EQ(Manage({"--camera-add", "cam9", Clip()}, &out), 0) << out;
  EXPECT_NE(out.find("camera [cam9] added in site:cameras"), std::string::npos) << out;
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 10), live); }));
  ASSERT_EQ(Manage({"--cameras"}, &out), 0);
  EXPECT_NE(out.find("10 cameras, 3 workers"), std::string::npos) << out;
  EXPECT_NE(out.find("cam9  {\"url\":\"" + Clip() + "\"}  owner: " + PickOwner("cam9", live)),
            std::string::npos)
      << out;
  ASSERT_EQ(Manage({"--camera-remove", "cam9"}, &out), 0) << out;
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 9), live); }));
  EXPECT_EQ(Manage({"--camera-remove", "cam9"}, &out), 1);
  EXPECT_NE(out.find("no camera [cam9] in site:cameras"), std::string::npos) << out;

  // Stopped one after the other, each hands its cameras to those left; its
  // report says who it is, what it ran last and among how many.
  std::vector<std::string> left = live;
  for (const std::string& id : live) {
    SCOPED_TRACE(id);
    // Worked out before the signal, among the workers still present including this one. w1 has its
    // share of three, w2 its share of two, and w3 at the end has all nine cameras.
    std::vector<std::string> mine;
    for (const std::string& camera : Cameras(0, 9)) {
      if (PickOwner(camera, left) == id) mine.push_back(camera);
    }
    workers_[id]->Signal(SIGTERM);
    ASSERT_EQ(workers_[id]->Wait(), 143);
    rapidjson::Document report;
    const std::string text = workers_[id]->Out();
    ASSERT_FALSE(report.Parse(text.c_str()).HasParseError()) << text;
    ASSERT_TRUE(report.HasMember("cluster")) << text;
    const auto& cluster = report["cluster"];
    EXPECT_EQ(std::string(cluster["worker"].GetString()), id);
    // The report counts the worker itself, so left must still contain it here and is shortened
    // only at the end of the loop.
    EXPECT_EQ(cluster["workers"].GetUint64(), left.size());
    std::vector<std::string> reported;
    for (const auto& camera : cluster["cameras"].GetArray()) reported.push_back(camera.GetString());
    EXPECT_EQ(reported, mine);
    // Every change of ownership is in the log.
    const std::string log = workers_[id]->Err();
    for (const std::string& camera : mine) {
      EXPECT_TRUE(HasLine(log, "camera [" + camera + "]: from ", " to [" + id + "]")) << log;
      EXPECT_TRUE(HasLine(log, "camera [" + camera + "]: from [" + id + "] to ", "leaving")) << log;
    }
    // Both lists run in the same order, so the worker that just left is the first of left. After
    // the last one nobody remains to take the cameras, and there is nothing to wait for.
    left.erase(left.begin());
    if (!left.empty()) {
      ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 9), left); }));
    }
  }
  EXPECT_EQ(LongestDoubleUs(), 0);
  EXPECT_EQ(InterleavedFrames(), 0u);
}

TEST_F(ClusterProcessTest, AKilledWorkersCamerasResumeOnTheOthersWithinTheLeaseAndASecond) {
  const std::vector<std::string> live = {"w1", "w2", "w3"};
  AddCameras(0, 9);
  for (const std::string& id : live) StartWorker(id);
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 9), live); }));

  const long long killed_at = MonotonicUs();
  workers_["w2"]->Signal(SIGKILL);
  // Reaps the worker as well, so StopWorkers() passes over it later and does not expect 143 from
  // it.
  ASSERT_EQ(workers_["w2"]->Wait(), 128 + SIGKILL);
  const std::vector<std::string> left = {"w1", "w3"};
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 9), left); }));
  for (const std::string& camera : Cameras(0, 9)) {
    if (PickOwner(camera, live) != "w2") continue;
    SCOPED_TRACE(camera);
    const long long resumed = FirstFrameElsewhere(camera, "w2", killed_at);
    // Must come before the upper limit: -1 for a camera that never resumed would satisfy it.
    ASSERT_GE(resumed, 0);
    // The limit is one lease, after which the dead worker's keys expire, plus a second for the
    // others to notice and start: (1000 + 1000) * 1000 = 2000000 microseconds.
    EXPECT_LE(resumed - killed_at, (kTtlMs + 1000) * 1000LL);
  }
  StopWorkers();
  EXPECT_EQ(LongestDoubleUs(), 0);
  EXPECT_EQ(InterleavedFrames(), 0u);
  const std::string log = workers_["w1"]->Err() + workers_["w3"]->Err();
  EXPECT_NE(log.find(": from [w2] to ["), std::string::npos) << log;
}

TEST_F(ClusterProcessTest, AWorkerFrozenPastItsLeaseStopsItsCamerasOnWaking) {
  const std::vector<std::string> live = {"w1", "w2"};
  AddCameras(0, 6);
  for (const std::string& id : live) StartWorker(id);
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 6), live); }));

  const long long stopped_at = MonotonicUs();
  // A stopped process can neither renew its keys nor stop its cameras, and it is not told that
  // time has passed. The others see the same as after a crash, but this worker comes back still
  // holding its cameras.
  workers_["w1"]->Signal(SIGSTOP);
  // Frozen for two leases at least: well past its TTL.
  ASSERT_TRUE(WaitFor([&] {
    // Both must hold: w2 runs all six cameras, and at least 2000000 microseconds have gone by,
    // twice the lease of 1000 ms.
    return RunsAsHashed(Cameras(0, 6), {"w2"}) && MonotonicUs() - stopped_at >= 2000LL * kTtlMs;
  }));
  workers_["w1"]->Signal(SIGCONT);
  // It finds its keys expired, stops, joins again and takes its share back.
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 6), live); }));
  StopWorkers();
  // What it had decoded before the freeze may still come out as it wakes;
  // nothing more.
  const long long doubled = LongestDoubleUs();
  RecordProperty("longest_double_us", std::to_string(doubled));
  // A quarter of the lease, 250 ms. The other tests demand 0, but here frames from before the
  // freeze may appear while w2 already runs the camera.
  EXPECT_LT(doubled, kTtlMs * 1000LL / 4);
  // What was on its way when it froze (each stream holds at most 2 pictures
  // and the log's queue 2 frames), not a burst of what it was late for.
  size_t frozen_cameras = 0;
  for (const std::string& camera : Cameras(0, 6)) {
    if (PickOwner(camera, live) == "w1") ++frozen_cameras;
  }
  const size_t interleaved = InterleavedFrames();
  RecordProperty("interleaved_frames", std::to_string(interleaved));
  // The limit grows with the number of cameras w1 had, because each has its own stream with
  // pictures on the way. The count includes frames of w2 that fall between the late ones of w1, so
  // it can exceed the number of late frames.
  EXPECT_LE(interleaved, 8 * frozen_cameras);
  const std::string log = workers_["w1"]->Err();
  EXPECT_NE(log.find("[w1]: its keys were not renewed for"), std::string::npos) << log;
}

TEST_F(ClusterProcessTest, WorkersOutliveARedisRestart) {
  const std::vector<std::string> live = {"w1", "w2"};
  AddCameras(0, 4);
  for (const std::string& id : live) StartWorker(id);
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 4), live); }));

  redis_.Stop();
  // Without Redis they keep their cameras for one lease, then stop them.
  ASSERT_TRUE(WaitFor([&] { return RunningNow().empty(); }));
  ASSERT_TRUE(redis_.Restart());
  // The restarted server starts empty: the table is given again.
  AddCameras(0, 4);
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 4), live); }));
  StopWorkers();
  EXPECT_EQ(LongestDoubleUs(), 0);
  EXPECT_EQ(InterleavedFrames(), 0u);
  for (const std::string& id : live) {
    const std::string log = workers_[id]->Err();
    EXPECT_NE(log.find("[" + id + "]: lost Redis at 127.0.0.1:" + std::to_string(redis_.port())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[" + id + "]: reached Redis at"), std::string::npos) << log;
  }
}

TEST_F(ClusterProcessTest, AWorkerStartedBeforeRedisSaysSoAndJoinsWhenItComes) {
  // Stop() keeps the port, so the worker's URL and the later Restart() agree on it although no
  // server listens in between.
  const int port = redis_.port();
  redis_.Stop();
  Child* worker = StartWorker("w1");
  const std::string line = "[w1]: cannot reach Redis at 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitFor([&] { return worker->Err().find(line) != std::string::npos; }))
      << worker->Err();
  EXPECT_TRUE(worker->running());
  ASSERT_TRUE(redis_.Restart());
  AddCameras(0, 2);
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 2), {"w1"}); })) << worker->Err();
  StopWorkers();
  // One error for the outage, not one per attempt.
  const std::string log = worker->Err();
  size_t errors = 0;
  // Counts the places where the line occurs; each search starts one character behind the previous
  // hit.
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << log;
}

// Uses RedisLink directly, with no worker around it. The restart breaks a connection that had been
// authenticated, which shows that the password is sent again for the new one and not just the
// first time.
TEST(RedisLinkTest, AuthenticatesEveryNewConnectionAndSaysWhenRefused) {
  TempDir dir;
  Redis redis(dir);
  redis.RequirePassword("link-pw-5e0a");
  ASSERT_TRUE(redis.Start());
  std::string error;
  RedisLink link("127.0.0.1", redis.port(), {"", "link-pw-5e0a"});
  EXPECT_EQ(link.Command({"SET", "k", "v"}, milliseconds(5000), &error).Text(), "OK") << error;
  ASSERT_TRUE(redis.Restart());
  // The first command may only find the old connection gone; the next one
  // connects again and must authenticate before it is served.
  RedisReply reply = link.Command({"PING"}, milliseconds(5000), &error);
  if (!reply) reply = link.Command({"PING"}, milliseconds(5000), &error);
  EXPECT_EQ(reply.Text(), "PONG") << error;

  RedisLink wrong("127.0.0.1", redis.port(), {"", "nope-pw-11c4"});
  EXPECT_FALSE(wrong.Command({"PING"}, milliseconds(5000), &error));
  EXPECT_EQ(error.rfind("Redis refused the password (", 0), 0u) << error;
  // The message ends up in logs, so it must not repeat the password that was tried.
  EXPECT_EQ(error.find("nope-pw-11c4"), std::string::npos) << error;
  // A refused link must not stay open, or the next command would go out on a connection that was
  // never authenticated.
  EXPECT_FALSE(wrong.connected());
  RedisLink none("127.0.0.1", redis.port());
  EXPECT_FALSE(none.Command({"PING"}, milliseconds(5000), &error));
  EXPECT_EQ(error.rfind("Redis asks for a password", 0), 0u) << error;
}

// A Redis that asks for a password: only what brings the right one gets in.
class ClusterPasswordTest : public ClusterProcessTest {
 protected:
  static constexpr const char* kPassword = "s3cret-pw-7f1d";
  static constexpr const char* kWrong = "not-the-pw-0c2e";

  void SetUp() override {
    // Has to precede the base SetUp(), which starts the server with whatever password is set by
    // then and pings it through a link that uses the same one.
    redis_.RequirePassword(kPassword);
    ClusterProcessTest::SetUp();
    password_file_ = dir_.Write("redis.pw", std::string(kPassword) + "\n");
    // Owner access only, because ordalo-run refuses a password file that others may read. The
    // file's line break must not count as part of the password.
    ASSERT_EQ(chmod(password_file_.c_str(), 0600), 0);
  }
  static void ExpectNoSecret(const std::string& text) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kWrong), std::string::npos) << text;
  }

  std::string password_file_;
};

TEST_F(ClusterPasswordTest, OnlyAWorkerWithThePasswordRunsCameras) {
  AddCameras(0, 3);
  StartWorker("good", {"--redis-password-file", password_file_});
  Child* none = StartWorker("none");
  Child* wrong = StartWorker("wrong", {}, {std::string("ORDALO_REDIS_PASSWORD=") + kWrong});
  const std::string at = ": cannot reach Redis at 127.0.0.1:" + std::to_string(redis_.port());
  // Both refusals are awaited before the cameras are looked at. Otherwise the good worker could
  // own everything merely because the other two had not tried yet.
  ASSERT_TRUE(WaitFor([&] {
    return none->Err().find("[none]" + at + ": Redis asks for a password") != std::string::npos;
  })) << none->Err();
  ASSERT_TRUE(WaitFor([&] {
    return wrong->Err().find("[wrong]" + at + ": Redis refused the password") != std::string::npos;
  })) << wrong->Err();
  // The two that cannot get in never join, so every camera is the good one's.
  ASSERT_TRUE(WaitFor([&] { return RunsAsHashed(Cameras(0, 3), {"good"}); }))
      << workers_["good"]->Err();
  EXPECT_TRUE(none->running());
  EXPECT_TRUE(wrong->running());
  // Asks Redis itself: the set of workers has one member, so the other two left no trace that
  // PickOwner would have to take into account.
  EXPECT_EQ(redis_.Command({"SMEMBERS", "site:workers"}).Size(), 1u);
  StopWorkers();
  EXPECT_EQ(ReadFile(FramesFile("none")), "");
  EXPECT_EQ(ReadFile(FramesFile("wrong")), "");
  for (const auto& worker : workers_) {
    SCOPED_TRACE(worker.first);
    ExpectNoSecret(worker.second->Out() + worker.second->Err());
  }
}

TEST_F(ClusterPasswordTest, CameraCommandsNeedThePasswordOrAnAclUser) {
  // Besides the default user, the server now knows one with its own name and password. Pairing
  // that name with the default user's password must fail, which one of the cases below tries.
  ASSERT_TRUE(redis_.Command({"ACL", "SETUSER", "ops", "on", ">ops-pw-93ab", "~*", "+@all"}));
  const std::string user = "ORDALO_REDIS_USER=ops";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string says;
  };
  // The order matters. The first add is refused, the fourth case stores cam0, and the two listings
  // after it find the camera because of that.
  const Case cases[] = {
      {{"--camera-add", "cam0", Clip()}, {}, 1, "Redis asks for a password"},
      {{"--cameras"},
       {std::string("ORDALO_REDIS_PASSWORD=") + kWrong},
       1,
       "Redis refused the password"},
      {{"--cameras"},
       {user, std::string("ORDALO_REDIS_PASSWORD=") + kPassword},
       1,
       "Redis refused the password"},
      {{"--camera-add", "cam0", Clip(), "--redis-password-file", password_file_}, {}, 0, ""},
      {{"--cameras"}, {user, "ORDALO_REDIS_PASSWORD=ops-pw-93ab"}, 0, "cam0"},
      // The file wins over the environment.
      {{"--cameras", "--redis-password-file", password_file_},
       {std::string("ORDALO_REDIS_PASSWORD=") + kWrong},
       0,
       "cam0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.env.empty() ? "" : " " + c.env.back()));
    std::string out;
    EXPECT_EQ(Manage(c.args, &out, c.env), c.code) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    ExpectNoSecret(out);
  }
  // Reads the entry back over the test's own link, so the add is confirmed by what is stored and
  // not just by the tool's exit code.
  EXPECT_NE(redis_.Command({"HGET", "site:cameras", "cam0"}).Text().find(Clip()),
            std::string::npos);
}

}  // namespace
}  // namespace run
}  // namespace ordalo
