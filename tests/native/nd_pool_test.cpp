// The worker pool against scripted fake workers: dealing and task order,
// each failure of the table, restarts, and that every child is reaped and
// no descriptor stays open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vm/src/nd/shared_workers.hpp"
#include "vm/src/nd/worker_pool.hpp"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// A fake worker (Perl, which starts in a blink where an interpreter with
// the engine would not): answers Ping with Pong and each task by its mode,
// the name it runs under; "echo" sends the task's argument back.
constexpr const char* FAKE = R"(#!/usr/bin/perl
use strict;
use warnings;
my $mode = $0;
$mode =~ s{.*/}{};
sub rd {
  my ($n) = @_;
  my $b = '';
  while (length($b) < $n) {
    my $r = sysread(STDIN, my $c, $n - length($b));
    if (!$r) { sleep 3600 if $mode eq 'stubborn'; exit 0; }
    $b .= $c;
  }
  return $b;
}
sub frame {
  my $d = pack('V', length $_[0]) . $_[0];
  while (length $d) { my $w = syswrite(STDOUT, $d); exit 1 unless defined $w; substr($d, 0, $w) = ''; }
}
sub varint {
  my ($b, $i) = @_;
  my ($v, $s) = (0, 0);
  while (1) {
    my $x = ord(substr($b, $i++, 1));
    $v |= ($x & 0x7f) << $s;
    $s += 7;
    return ($v, $i) unless $x & 0x80;
  }
}
while (1) {
  my $n = unpack('V', rd(4));
  my $body = rd($n);
  my $k = ord(substr($body, 0, 1));
  if ($k == 2) { frame($mode eq 'badpong' ? "\x00\x04" : "\x02"); next; }
  if ($k == 1) { sleep 3600 if $mode eq 'stubborn'; exit 0; }
  my ($i, $len, $count) = (1, 0, 0);
  ($len, $i) = varint($body, $i);
  $i += $len;
  ($count, $i) = varint($body, $i);
  ($count, $i) = varint($body, $i);
  for (1 .. $count) { ($len, $i) = varint($body, $i); $i += $len; }
  my $arg = substr($body, $i);
  if ($mode eq 'err') { frame("\x01\x04boom"); }
  elsif ($mode eq 'pong') { frame("\x02"); }
  elsif ($mode eq 'silent') { }
  elsif ($mode eq 'huge') { syswrite(STDOUT, "\xff\xff\xff\xff"); }
  elsif ($mode eq 'cut') { syswrite(STDOUT, pack('V', 100) . "\x00\x00"); exit 0; }
  elsif ($mode eq 'die') { exit 3; }
  elsif ($mode eq 'trail') { syswrite(STDOUT, pack('V', 1 + length $arg) . "\x00" . $arg . "\x01\x02\x03"); }
  elsif ($mode eq 'late') { frame("\x00" . $arg); select(undef, undef, undef, 0.1); frame("\x00\x00\xc6\x01"); }
  else { frame("\x00" . $arg); }
}
)";

// Every file in the directory holds the same script, and the name it is started under selects its
// behaviour. Each test therefore picks a failure by picking a path. The descriptor count taken
// before the test is compared with the one after it, when the pools local to the test body are
// already destroyed.
class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("ombrel_pool_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const char* mode : {"echo", "err", "pong", "huge", "cut", "die", "stubborn", "badpong", "silent", "trail", "late"}) {
      fs::path p = dir_ / mode;
      // The temporary stream closes at the end of this statement. A script still open for writing
      // could not be executed.
      std::ofstream(p) << FAKE;
      fs::permissions(p, fs::perms::owner_all);
    }
    fds_before_ = open_fds();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    EXPECT_EQ(open_fds(), fds_before_) << "a descriptor stayed open";
  }

  // The iterator's own descriptor is counted too, but it is in both the earlier and the later
  // count, so the comparison holds.
  static std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
  // A failed start records a test failure and gives null, which callers must check before using
  // the pool.
  std::unique_ptr<WorkerPool> pool(const char* mode, std::size_t n) {
    auto p = WorkerPool::start((dir_ / mode).string(), n);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? std::move(*p) : nullptr;
  }
  static void expect_reaped(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      errno = 0;
      // Signal 0 sends nothing and just tests whether the pid exists. A zombie still exists, so
      // ESRCH shows that the child was waited for and did not merely die.
      EXPECT_EQ(kill(pid, 0), -1) << pid << " still exists";
      EXPECT_EQ(errno, ESRCH);
    }
  }
  // Slots without a running worker are skipped, so an index into the result need not be the
  // worker's index.
  static std::vector<pid_t> pids(const WorkerPool& p) {
    std::vector<pid_t> out;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (p.pid_of(i) > 0) out.push_back(p.pid_of(i));
    return out;
  }

  fs::path dir_;
  std::size_t fds_before_ = 0;
};

// The script skips the code and the parameter names, so their contents do not matter here. The
// middle list has to stay empty: the script reads its count but does not step over entries.
WorkerFunction map_fn() { return WorkerFunction{"\x01\x00", {}, {"x"}}; }

// Each value equals its own index, so a result out of place shows up as a wrong number.
std::vector<FrozenValue> ints(int n) {
  std::vector<FrozenValue> out;
  for (int i = 0; i < n; ++i) out.push_back(FrozenValue{std::int64_t(i)});
  return out;
}

std::string fail_text(const std::expected<std::vector<FrozenValue>, WorkerBatchFailure>& r) {
  return r ? "succeeded" : r.error().text;
}

TEST_F(WorkerPoolTest, ResultsComeBackInTaskOrderWithACyclicCursor) {
  auto p = pool("echo", 4);
  ASSERT_TRUE(p);
  auto r = p->run_batch(map_fn(), ints(10));
  ASSERT_TRUE(r) << fail_text(r);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(std::get<std::int64_t>((*r)[i].v), i);
  // Ten tasks over four workers leave the cursor at 10 mod 4 = 2. The next three move it to (2 +
  // 3) mod 4 = 1, so dealing carries on where the last batch ended.
  EXPECT_EQ(p->cursor(), 2u);
  ASSERT_TRUE(p->run_batch(map_fn(), ints(3)));
  EXPECT_EQ(p->cursor(), 1u);
  auto empty = p->run_batch(map_fn(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The pids are taken first because the pool that knows them is about to be destroyed.
  auto before = pids(*p);
  p.reset();
  expect_reaped(before);
}

TEST_F(WorkerPoolTest, LargeTasksAndRepliesTogetherDoNotDeadlock) {
  auto p = pool("echo", 2);
  ASSERT_TRUE(p);
  std::vector<FrozenValue> args;
  // Each worker gets about 12 MiB and sends as much back, far more than the kernel buffers between
  // the processes hold. A pool that wrote every task before reading would block on a worker that
  // is itself blocked writing its reply.
  for (int i = 0; i < 24; ++i) args.push_back(FrozenValue{std::string(1 << 20, char('a' + i))});
  auto r = p->run_batch(map_fn(), args);
  ASSERT_TRUE(r) << fail_text(r);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(std::get<std::string>((*r)[i].v)[0], char('a' + i));
}

TEST_F(WorkerPoolTest, FailuresOfTheTable) {
  // The huge worker sends four 0xFF bytes, which read as the length 4294967295. The cut worker
  // promises 100 bytes and sends two, while die exits before sending a header, hence the different
  // texts for an end inside a frame and between frames.
  const std::pair<const char*, std::string> cases[] = {
      {"err", "worker error: boom"},
      {"pong", "worker: unexpected Pong"},
      {"huge", "worker 0 crashed: worker recv: message too large: 4294967295 bytes (max 67108864)"},
      {"cut", "worker 0 crashed: worker recv: failed to fill whole buffer"},
      {"die", "worker 0 crashed: worker: unexpected EOF"},
      // Bytes after the last reply a worker owed: its stream is out of step.
      {"trail", "worker 0 crashed: worker recv: 3 bytes after the last reply"},
  };
  for (const auto& [mode, text] : cases) {
    SCOPED_TRACE(mode);
    // A single worker keeps the index in the expected messages at 0.
    auto p = pool(mode, 1);
    ASSERT_TRUE(p);
    // The trail worker gets one task because with more replies owed, its three extra bytes would
    // be read as the start of the next frame's length.
    auto r = p->run_batch(map_fn(), ints(std::string(mode) == "trail" ? 1 : 4));
    EXPECT_EQ(fail_text(r), text);
    // The pool stays for the next batch, which starts a worker where one
    // stopped and fails the same way.
    EXPECT_EQ(fail_text(p->run_batch(map_fn(), ints(1))), text);
    auto all = pids(*p);
    p.reset();
    expect_reaped(all);
  }
}

TEST_F(WorkerPoolTest, AStartThatFailsReleasesEveryWorker) {
  // Starting a pool includes a Ping to its workers. The badpong script answers it with the bytes 0
  // and 4, a valid Ok(None) reply of the wrong kind.
  auto p = WorkerPool::start((dir_ / "badpong").string(), 3);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "worker: expected Pong, got Ok(None)");
  auto missing = WorkerPool::start((dir_ / "nothing-here").string(), 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("failed to spawn worker: ", 0), 0u) << missing.error();
  int status;
  // With WNOHANG, waitpid gives 0 while a child is still running and a pid for a zombie. It gives
  // -1 when there are no children at all, so both kinds of leftover are caught.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // no child left behind
}

TEST_F(WorkerPoolTest, AWorkerKilledBetweenBatchesIsRestartedAndTheTaskResent) {
  auto p = pool("echo", 2);
  ASSERT_TRUE(p);
  pid_t old = p->pid_of(0);
  kill(old, SIGKILL);
  // Until it is dead, left for the pool to reap.
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place so that the pool does the reaping. Before the exit waitid
    // also returns 0, but with si_pid zero, hence the second condition. The loop waits at most
    // about 5 seconds.
    if (waitid(P_PID, id_t(old), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == old) break;
    usleep(5000);
  }
  auto r = p->run_batch(map_fn(), ints(4));
  ASSERT_TRUE(r) << fail_text(r);
  // Dealing in turn from worker 0 gives it tasks 0 and 2, and worker 1 tasks 1 and 3. The two
  // checks cover the replaced worker and the untouched one.
  EXPECT_EQ(std::get<std::int64_t>((*r)[2].v), 2);
  EXPECT_EQ(std::get<std::int64_t>((*r)[3].v), 3);
  EXPECT_NE(p->pid_of(0), old);
  expect_reaped({old});
}

TEST_F(WorkerPoolTest, AWorkerThatIgnoresShutdownIsKilledInBoundedTime) {
  // This script sleeps for an hour both on Shutdown and on end of input, so neither a request nor
  // a closed pipe ends it in time.
  auto p = pool("stubborn", 2);
  ASSERT_TRUE(p);
  auto all = pids(*p);
  auto t0 = std::chrono::steady_clock::now();
  p.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  expect_reaped(all);
}

TEST_F(WorkerPoolTest, InterruptionEndsTheBatch) {
  auto p = pool("silent", 1);
  ASSERT_TRUE(p);
  int asked = 0;
  pid_t old = p->pid_of(0);
  // The worker never replies, so the batch can end only through this callback, which the pool has
  // to keep asking while it waits. It asks to stop on the third call.
  auto r = p->run_batch(map_fn(), ints(2), [&] { return ++asked >= 3; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().stopped);
  EXPECT_EQ(p->pid_of(0), -1);  // stopped, not waited on for a new start
  expect_reaped({old});
}

TEST_F(WorkerPoolTest, ASinkThatRefusesStopsTheBatchAndNoReplyReachesTheNext) {
  auto p = pool("echo", 2);
  ASSERT_TRUE(p);
  std::vector<std::size_t> seen;
  auto refuse_third = [&](std::size_t i, FrozenValue&&) {
    // The third result is recorded and then refused. A count of exactly three afterwards shows
    // that the sink is not called again once it has returned false.
    seen.push_back(i);
    return seen.size() < 3;
  };
  // Forty tasks are far more than the sink accepts, so replies are still owed when it refuses.
  auto r = p->run_batch_into(map_fn(), ints(40), refuse_third);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().stopped);
  EXPECT_EQ(seen.size(), 3u);
  // The workers that still owed replies are gone; the next batch, on
  // lanes kept from this one, gets exactly its own results.
  auto again = p->run_batch(map_fn(), ints(7));
  ASSERT_TRUE(again) << fail_text(again);
  ASSERT_EQ(again->size(), 7u);
  // A reply left over from the stopped batch would appear here as a value that differs from its
  // index.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(std::get<std::int64_t>((*again)[i].v), i);
}

TEST_F(WorkerPoolTest, AReplyNoTaskAskedForIsNeverPairedWithALaterTask) {
  // The worker sends a stray Ok(99) a moment after answering its task.
  auto p = pool("late", 1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->run_batch(map_fn(), ints(1)));
  pid_t old = p->pid_of(0);
  // The stray frame leaves the script 100 ms after the real reply, so after 300 ms it should be
  // waiting in the stream. Its bytes C6 01 decode as 0x46 + (1 << 7) = 198, which is 99 in zigzag
  // form.
  usleep(300000);
  auto r = p->run_batch(map_fn(), ints(1));
  ASSERT_TRUE(r) << fail_text(r);
  // The task's argument is 0, so pairing it with the stray reply would give 99.
  EXPECT_EQ(std::get<std::int64_t>((*r)[0].v), 0);
  EXPECT_NE(p->pid_of(0), old);  // restarted before the batch
  expect_reaped({old});
}

TEST_F(WorkerPoolTest, WorkersOutliveTheThreadThatStartedThemAndShareItsProcessGroup) {
  // The parent-death signal follows the starting thread: a pool started on
  // a thread that has ended must still serve.
  std::unique_ptr<WorkerPool> p;
  // Joining here makes sure that the starting thread has ended before any task is sent.
  std::thread([&] { p = pool("echo", 2); }).join();
  ASSERT_TRUE(p);
  // Sharing the process group means a terminal interrupt reaches the workers together with the
  // host.
  for (pid_t pid : pids(*p)) EXPECT_EQ(getpgid(pid), getpgrp());
  auto r = p->run_batch(map_fn(), ints(5));
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(std::get<std::int64_t>((*r)[4].v), 4);
}

TEST_F(WorkerPoolTest, ResizingStartsOrEndsWorkers) {
  auto p = pool("echo", 2);
  ASSERT_TRUE(p);
  auto first = pids(*p);
  // A false result means that the resize succeeded; a true one would carry a failure.
  ASSERT_FALSE(p->resize(4));
  EXPECT_EQ(pids(*p).size(), 4u);
  auto r = p->run_batch(map_fn(), ints(9));
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(std::get<std::int64_t>((*r)[8].v), 8);
  auto all = pids(*p);
  ASSERT_FALSE(p->resize(1));
  // Shrinking keeps the worker at the front and ends those behind it.
  EXPECT_EQ(pids(*p), std::vector<pid_t>{first[0]});
  expect_reaped(std::vector<pid_t>(all.begin() + 1, all.end()));
  // Nine tasks on four workers leave the cursor at 1, which is out of range for a pool of one.
  // Resizing has to bring it back, or the next batch would start at a missing worker.
  EXPECT_LT(p->cursor(), 1u);
  ASSERT_TRUE(p->run_batch(map_fn(), ints(3)));
}

TEST_F(WorkerPoolTest, AHostsReleaseEndsTheWorkersNoOtherLiveHostAskedFor) {
  // Two hosts share the process's pool; each holds it while it lives.
  SharedWorkers& shared = SharedWorkers::process();
  const std::string echo = (dir_ / "echo").string();
  auto a = shared.hold(), b = shared.hold();
  {
    // The lease lasts only to the end of this block, while the count that b asked for stays in
    // force as long as b is held.
    auto lease = shared.lease(*b, echo, 1, {}, {});
    ASSERT_TRUE(lease);
  }
  std::vector<pid_t> three;
  {
    auto lease = shared.lease(*a, echo, 3, {}, {});
    ASSERT_TRUE(lease);
    three = pids(**lease);
    ASSERT_TRUE((*lease)->run_batch(map_fn(), ints(4)));
  }
  ASSERT_EQ(three.size(), 3u);
  // The shared pool has the size of the largest request, 3, and not the sum of both.
  EXPECT_EQ(shared.running(), 3u);
  // b asked for one: the other two end with a, told to go and waited for.
  a.reset();
  EXPECT_EQ(shared.running(), 1u);
  expect_reaped({three[1], three[2]});
  b.reset();
  EXPECT_EQ(shared.running(), 0u);
  expect_reaped({three[0]});
}

TEST(WorkerProgram, TheVariableMustNameAnExistingPath) {
  const char* saved = std::getenv("OMBREL_WORKER_BIN");
  // The value is copied because a later setenv may invalidate the pointer returned by getenv.
  std::string keep = saved ? saved : "";
  setenv("OMBREL_WORKER_BIN", "/bin/sh", 1);
  EXPECT_EQ(find_worker_program().value_or(""), "/bin/sh");
  setenv("OMBREL_WORKER_BIN", "/no/such/ombrel", 1);
  // A path that does not exist is not returned. The search may still find another program or
  // nothing, so the check rules out just this value.
  EXPECT_NE(find_worker_program().value_or(""), "/no/such/ombrel");
  // A variable that was unset has to be removed again, since setting it to an empty string would
  // leave a different environment for later tests.
  if (saved) setenv("OMBREL_WORKER_BIN", keep.c_str(), 1);
  else unsetenv("OMBREL_WORKER_BIN");
}

}  // namespace
}  // namespace ombrel
