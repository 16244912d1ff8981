// Transfers of a 50 MB message through the administrator points, next to a
// plain loopback TCP copy of the same bytes in the same run.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "tests/admin/admin_server.h"

using namespace fsrv;
using namespace fsrv::admin;

namespace {

// 52,428,800 bytes. It must stay even: Payload fills two bytes per step, and the WAV upload
// expects exactly half of it on disk.
constexpr size_t kSize = 50u << 20;

// Built once, on the first call, and then shared by reference, so every benchmark moves the same
// bytes. The fixed seed makes them the same from run to run too.
const std::string& Payload() {
  static const std::string p = [] {
    std::string s(kSize, '\0');
    uint32_t x = 7;
    for (size_t i = 0; i < s.size(); i += 2) {
      // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The sample is taken
      // from the upper 16 bits because the low bits of such a generator repeat after short
      // periods.
      x = x * 1103515245u + 12345u;
      // 16-bit samples of moderate amplitude, so the same bytes make a WAV body.
      const int16_t v = static_cast<int16_t>(static_cast<int32_t>(x >> 16) % 20000 - 10000);
      // Low byte first, as WAV stores samples: -10000 is 0xD8F0 and goes in as F0, D8.
      s[i] = static_cast<char>(v & 0xFF);
      s[i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
  }();
  return p;
}

// Puts a 44-byte header before the payload and returns a new string, so the caller keeps the
// result instead of rebuilding it in each iteration.
std::string WaveFile() {
  const std::string& samples = Payload();
  std::string h = "RIFF";
  auto le32 = [&h](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
  auto le16 = [&h](uint16_t v) { h.push_back(static_cast<char>(v)); h.push_back(static_cast<char>(v >> 8)); };
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the samples.
  le32(static_cast<uint32_t>(36 + samples.size()));
  h += "WAVEfmt ";
  // A 16-byte format chunk: PCM, one channel, 8000 samples/s, 8000 * 2 = 16000 bytes/s, 2 bytes
  // per frame, 16 bits per sample.
  le32(16);
  le16(1);
  le16(1);
  le32(8000);
  le32(16000);
  le16(2);
  le16(16);
  h += "data";
  le32(static_cast<uint32_t>(samples.size()));
  return h + samples;
}

// Created on first use and shared by the transfer benchmarks until the process exits.
test::AdminServer& Server() {
  static test::AdminServer server;
  return server;
}

// Gives 0 when the file cannot be examined, so a poll that starts before the file exists simply
// goes on waiting.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::unique_ptr<TAdminClient> Client() {
  auto o = Server().ClientOptions();
  o.SettleWait = std::chrono::milliseconds(0);
  o.Timeout = std::chrono::seconds(60);
  return std::make_unique<TAdminClient>(o);
}

// Plain TCP: one side writes the payload, the other reads it all.
void BM_PlainTcpCopy(benchmark::State& state) {
  const std::string& data = Payload();
  for (auto _ : state) {
    // The address leaves the port at 0, so the system picks a free one. Setting up the connection
    // is part of each timed iteration.
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(l, 1);
    // Replaces the zero port in the address with the one actually assigned, which the connect
    // below needs.
    socklen_t len = sizeof(a);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread writer([&] {
      int s = ::accept(l, nullptr, nullptr);
      for (size_t at = 0; at < data.size();) {
        // send may take fewer bytes than offered, so the position moves by its result.
        // MSG_NOSIGNAL turns a closed reader into an error instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(s, data.data() + at, std::min<size_t>(data.size() - at, 8192), MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(s);
    });
    auto socket = ConnectTcp("127.0.0.1", ntohs(a.sin_port), std::chrono::seconds(10));
    std::vector<char> buf(65536);
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::recv(socket.Get(), buf.data(), buf.size(), 0);
      if (n > 0) got += static_cast<size_t>(n);
      else if (n == 0) break;
      else if (errno != EAGAIN && errno != EINTR) break;
      else {
        // Nothing to read yet: wait for data, at most a second, rather than spin on recv.
        pollfd p{socket.Get(), POLLIN, 0};
        ::poll(&p, 1, 1000);
      }
    }
    writer.join();
    ::close(l);
    if (got != data.size()) state.SkipWithError("short plain copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Download(benchmark::State& state) {
  // Stored before the loop, so preparing the message is not timed.
  Server().Store(1000, Payload());
  auto c = Client();
  for (auto _ : state) {
    // Counted, not kept: the client's own memory would dominate otherwise.
    size_t got = 0;
    const TLoadResult r = c->Load({1000}, {}, [&](uint32_t, uint32_t, const uint8_t*, size_t n) { got += n; });
    if (r.Status != stOk || got != kSize) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Time from the save command until the stored file holds every byte.
void Upload(benchmark::State& state, bool wave, const std::string& bytes, uint64_t stored) {
  auto c = Client();
  const std::string path = Server().PathOf(2000);
  for (auto _ : state) {
    const TSaveResult r =
        c->Save(wave, 2000, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (r.Status != stOk) state.SkipWithError("upload refused");
    if (!test::WaitUntil([&] { return FileSize(path) == stored; }, std::chrono::seconds(120)))
      state.SkipWithError("upload incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_UploadRaw(benchmark::State& state) { Upload(state, false, Payload(), kSize); }

// Each 16-bit sample becomes one A-law byte and the header is not stored, so 52,428,800 sample
// bytes end as a 26,214,400-byte file. The reported rate counts the bytes sent, not those stored.
void BM_UploadWave(benchmark::State& state) {
  static const std::string wav = WaveFile();
  Upload(state, true, wav, kSize / 2);
}

}  // namespace

// Wall-clock time, because much of a transfer is spent waiting or in other threads, which the CPU
// time of the benchmark thread would miss.
BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UploadRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UploadWave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_MAIN();
