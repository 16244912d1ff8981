// fsadmin: the administrator's command-line tool for the file server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/fsadmin/admin_client.h"

using namespace fsrv::admin;

namespace {

void Usage() {
  std::cerr <<
      "usage: fsadmin [options] COMMAND ...\n"
      "options:\n"
      "  --host HOST           server address (127.0.0.1)\n"
      "  --control-port PORT   control point port (25001)\n"
      "  --data-port PORT      data point port (25002)\n"
      "  --timeout MS          network timeout (10000)\n"
      "  --settle MS           how long to wait for a late upload error (300)\n"
      "                        (an upload is then confirmed by reading back its size,\n"
      "                        for up to the network timeout)\n"
      "  --quiet               no progress output\n"
      "commands:\n"
      "  upload [--raw] [--id ID] FILE   store a WAV file as A-law (or, with --raw, as it is)\n"
      "  download [--out DIR] ID...      fetch messages into DIR/ID.fsf\n"
      "  delete ID...                    delete messages\n"
      "  reserve [KEY=VALUE...]          reserve a new identifier\n";
}

uint32_t ParseId(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end || errno || v > UINT32_MAX) throw ClientError("bad identifier: " + s);
  return static_cast<uint32_t>(v);
}

std::string Describe(uint8_t status, bool notified) {
  const char* text = StatusText(status);
  std::string s = notified ? "server notification " : "status ";
  s += std::to_string(status);
  if (*text) s += std::string(" (") + text + ")";
  return s;
}

// Prints a progress line for transfers of a megabyte or more.
Progress MakeProgress(bool quiet, const char* what) {
  if (quiet) return {};
  return [what, last = -1](uint64_t done, uint64_t total) mutable {
    if (total < (1u << 20)) return;
    const int pct = static_cast<int>(done * 100 / total);
    if (pct == last) return;
    last = pct;
    std::fprintf(stderr, "\r%s %3d%% (%llu of %llu bytes)", what, pct,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    if (done >= total) std::fputc('\n', stderr);
  };
}

// The server says nothing when a save completes: read the stored size back
// until it is what the upload should have left, a late notification comes,
// or the timeout passes. Returns the exit code.
int ConfirmUpload(TAdminClient& c, const TAdminClient::Options& o, const std::string& file, bool wave,
                  const Bytes& bytes, uint32_t id) {
  const auto expected = ExpectedStoredSize(wave, bytes.data(), bytes.size());
  if (!expected) {
    std::cerr << "upload of " << file << " not confirmed: its WAV header cannot be read here\n";
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() + o.Timeout;
  std::optional<uint32_t> stored;
  for (;;) {
    if (auto note = c.WaitRecord(rtSaveNotify, std::chrono::milliseconds(0))) {
      const uint8_t status = note->size() > kStatusOffset ? (*note)[kStatusOffset] : static_cast<uint8_t>(stUnexpected);
      std::cerr << "upload of " << file << " failed: " << Describe(status, true) << "\n";
      return 1;
    }
    {
      TAdminClient check(o);
      stored = check.StoredSize(id);
    }
    if (stored && expected->Holds(*stored)) return 0;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cerr << "upload of " << file << " not confirmed: message " << id << " holds "
            << (stored ? std::to_string(*stored) + " bytes" : std::string("nothing readable")) << ", "
            << expected->Size << " expected\n";
  return 1;
}

int Run(int argc, char** argv) {
  TAdminClient::Options o;
  bool quiet = false;
  int i = 1;
  auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) throw ClientError(std::string("missing value for ") + name);
    return argv[++i];
  };
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string a = argv[i];
    if (a == "--host") o.Host = value("--host");
    else if (a == "--control-port") o.ControlPort = static_cast<uint16_t>(ParseId(value("--control-port")));
    else if (a == "--data-port") o.DataPort = static_cast<uint16_t>(ParseId(value("--data-port")));
    else if (a == "--timeout") o.Timeout = std::chrono::milliseconds(ParseId(value("--timeout")));
    else if (a == "--settle") o.SettleWait = std::chrono::milliseconds(ParseId(value("--settle")));
    else if (a == "--quiet") quiet = true;
    else if (a == "--help") { Usage(); return 0; }
    else throw ClientError("unknown option " + a);
  }
  if (i >= argc) {
    Usage();
    return 2;
  }
  const std::string cmd = argv[i++];

  if (cmd == "upload") {
    bool raw = false;
    std::optional<uint32_t> id;
    std::string file;
    for (; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--raw") raw = true;
      else if (a == "--id") id = ParseId(value("--id"));
      else file = a;
    }
    if (file.empty()) throw ClientError("upload: no file given");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ClientError("cannot read " + file);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TAdminClient c(o);
    const TSaveResult r = c.Save(!raw, id, bytes.data(), bytes.size(), MakeProgress(quiet, "upload"));
    if (r.Status != stOk) {
      std::cerr << "upload of " << file << " failed: " << Describe(r.Status, r.Notified) << "\n";
      return 1;
    }
    if (const int rc = ConfirmUpload(c, o, file, !raw, bytes, r.Id)) return rc;
    std::cout << "uploaded " << file << " (" << bytes.size() << " bytes) as message " << r.Id << "\n";
    return 0;
  }
  if (cmd == "download") {
    std::string dir = ".";
    std::vector<uint32_t> ids;
    for (; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--out") dir = value("--out");
      else ids.push_back(ParseId(a));
    }
    if (ids.empty()) throw ClientError("download: no identifier given");
    TAdminClient c(o);
    const TLoadResult r = c.Load(ids, MakeProgress(quiet, "download"));
    int rc = 0;
    if (r.Status != stOk) {
      std::cerr << "download failed: " << Describe(r.Status, r.Notified) << "\n";
      rc = 1;
    }
    for (const TLoadedFile& f : r.Files) {
      const std::string path = dir + "/" + std::to_string(f.Id) + ".fsf";
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(f.Data.data()), static_cast<std::streamsize>(f.Data.size()));
      if (!out) throw ClientError("cannot write " + path);
      std::cout << "message " << f.Id << ": " << f.Data.size() << " bytes -> " << path << "\n";
    }
    return rc;
  }
  if (cmd == "delete") {
    std::vector<uint32_t> ids;
    for (; i < argc; ++i) ids.push_back(ParseId(argv[i]));
    if (ids.empty()) throw ClientError("delete: no identifier given");
    o.OpenData = false;
    TAdminClient c(o);
    const uint8_t status = c.Delete(ids);
    if (status != stOk) {
      std::cerr << "delete failed: " << Describe(status, false) << "\n";
      return 1;
    }
    std::cout << "deleted " << ids.size() << " message(s)\n";
    return 0;
  }
  if (cmd == "reserve") {
    std::vector<std::string> texts(argv + i, argv + argc);
    o.OpenData = false;
    TAdminClient c(o);
    const auto r = c.Reserve(texts);
    if (r.Status != stOk) {
      std::cerr << "reserve failed: " << Describe(r.Status, false) << "\n";
      return 1;
    }
    std::cout << "reserved message " << r.Id << "\n";
    return 0;
  }
  Usage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "fsadmin: " << e.what() << "\n";
    return 2;
  }
}
