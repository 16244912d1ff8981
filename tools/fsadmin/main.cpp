// fsadmin: the administrator's command-line tool for the file server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/code_page.h"
#include "store/message_kind.h"
#include "tools/fsadmin/admin_client.h"
#include "tools/fsadmin/voice_wave.h"

using namespace fsrv::admin;
using fsrv::KindExtension;
using fsrv::KindName;
using fsrv::KindOf;
using fsrv::MessageKind;
using fsrv::ServerText;
using fsrv::VoiceDuration;

namespace {

// Exit codes.
constexpr int kDone = 0;
// Also returned when an upload cannot be confirmed, or when --wav meets a message that is not
// voice.
constexpr int kRefused = 1;  // the server refused or failed the command
// Every exception that reaches main ends with this code.
constexpr int kUsage = 2;    // bad arguments, or no connection to the server

// Bytes of a message enough to tell its kind.
constexpr size_t kKindBytes = 64;

// The caller picks the stream: standard output when help was asked for, standard error when the
// arguments were wrong.
void Usage(std::ostream& out) {
  out << "usage: fsadmin [options] COMMAND ...\n"
         "options:\n"
         "  --host HOST           server address (127.0.0.1)\n"
         "  --control-port PORT   control point port, 1-65535 (25001)\n"
         "  --data-port PORT      data point port, 1-65535 (25002)\n"
         "  --timeout MS          network timeout (10000)\n"
         "  --settle MS           how long to wait for a late upload error (300)\n"
         "                        (an upload is then confirmed by reading back its size,\n"
         "                        for up to the network timeout)\n"
         "  --quiet               no progress output\n"
         "  -h, --help            this text\n"
         "commands:\n"
         "  upload [--raw] [--id ID] FILE   store a WAV file as A-law (or, with --raw, as it is);\n"
         "                                  ID is not 0\n"
         "  download [--out DIR] [--wav [--pcm] | --raw] ID...\n"
         "                                  fetch messages into DIR (created when missing): voice as\n"
         "                                  ID.fsf, other kinds as ID.mail, .http, .icq, .tif, .pdf,\n"
         "                                  .png, .jpg, .gif, .zip, .wav, .txt; mail, HTTP and ICQ\n"
         "                                  records in UTF-8. --wav writes voice as ID.wav, A-law or\n"
         "                                  with --pcm 16-bit PCM, and refuses what is not voice;\n"
         "                                  --raw writes every message as stored, as ID.fsf\n"
         "  info ID...                      size, duration and kind of messages\n"
         "  delete ID...                    delete messages (each must exist)\n"
         "  reserve [KEY=VALUE...]          reserve a new identifier\n"
         "  help                            this text\n"
         "exit codes: 0 done, 1 refused or failed by the server, 2 usage or connection error\n";
}

// Accepts a decimal number that fits 32 bits and throws on anything else, naming `what` in the
// message.
uint32_t ParseNumber(const std::string& s, const char* what) {
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  // strtoul accepts a minus sign and wraps the value round, hence the test for it. `*end` catches
  // trailing text as in "12x", and the last test catches 4294967296 where unsigned long has 64
  // bits.
  if (s.empty() || s[0] == '-' || *end || errno || v > UINT32_MAX) throw EClientError(std::string("bad ") + what + ": " + s);
  return static_cast<uint32_t>(v);
}

// Lets 0 through. Only Upload refuses it, so a message already stored under 0 can still be fetched
// or deleted.
uint32_t ParseId(const std::string& s) { return ParseNumber(s, "identifier"); }

// The number is printed even when there is no text for the status, so an unfamiliar one can still
// be reported.
std::string Describe(uint8_t status, bool notified) {
  const char* text = StatusText(status);
  std::string s = notified ? "server notification " : "status ";
  s += std::to_string(status);
  if (*text) s += std::string(" (") + text + ")";
  return s;
}

// Prints a progress line for transfers of a megabyte or more.
Progress MakeProgress(bool quiet, const char* what) {
  // An empty function tests false, and the client then skips its progress calls.
  if (quiet) return {};
  // `last` lives in the function object and starts at -1, so that 0% is printed too.
  return [what, last = -1](uint64_t done, uint64_t total) mutable {
    if (total < (1u << 20)) return;
    const int pct = static_cast<int>(done * 100 / total);
    // Many chunks fall within one percent; the line is rewritten only when the number changes.
    if (pct == last) return;
    last = pct;
    std::fprintf(stderr, "\r%s %3d%% (%llu of %llu bytes)", what, pct,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    // A download's total covers only the messages begun so far, so each large message can reach
    // 100% and end its line. The next head raises the total, and the percentage drops again.
    if (done >= total) std::fputc('\n', stderr);
  };
}

// The server says nothing when a save completes: read the stored size back
// until it is what the upload should have left, a late notification comes,
// or the timeout passes. Returns why it is not confirmed, or nothing.
std::optional<std::string> ConfirmUpload(TAdminClient& c, const TAdminClient::Options& o, bool wave,
                                         const Bytes& bytes, uint32_t id) {
  // Without an expected size no stored size could prove anything, so this ends before any
  // connection is made.
  const auto expected = ExpectedStoredSize(wave, bytes.data(), bytes.size());
  if (!expected) return "not confirmed: its WAV header cannot be read here";
  const auto until = std::chrono::steady_clock::now() + o.Timeout;
  std::optional<uint32_t> stored;
  for (;;) {
    // A zero wait only collects a notification that has already come. It is asked for on `c`, the
    // client that did the upload.
    if (auto note = c.WaitRecord(rtSaveNotify, std::chrono::milliseconds(0))) {
      const uint8_t status = note->size() > kStatusOffset ? (*note)[kStatusOffset] : static_cast<uint8_t>(stUnexpected);
      return "failed: " + Describe(status, true);
    }
    {
      // Each look uses a client of its own that lives for this block only, so `c` stays free to
      // receive the late notification.
      TAdminClient check(o);
      stored = check.StoredSize(id);
    }
    // For an expected size of 8000 with a slack of 80, any stored size from 7920 to 8000 is
    // accepted.
    if (stored && expected->Holds(*stored)) return std::nullopt;
    // Tested after the look, so the stored size is read at least once however short the timeout
    // is.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // `stored` is from the last look, and is empty when the server refused that load.
  return "not confirmed: message " + std::to_string(id) + " holds " +
         (stored ? std::to_string(*stored) + " bytes" : std::string("nothing readable")) + ", " +
         std::to_string(expected->Size) + " expected";
}

// Removes the identifier a failed upload left behind; says what happened.
std::string RemoveReservation(const TAdminClient::Options& o, uint32_t id) {
  // Failures become text and are not thrown on, because the result is added to the message about
  // the upload's own failure, which must not be lost.
  try {
    TAdminClient::Options control = o;
    // A delete moves no message bytes, so the control connection is enough.
    control.OpenData = false;
    TAdminClient c(control);
    if (c.Delete({id}) == stOk) return "; message " + std::to_string(id) + " removed";
  } catch (const std::exception& e) {
    return "; message " + std::to_string(id) + " could not be removed: " + e.what();
  }
  return "; message " + std::to_string(id) + " could not be removed";
}

// Sends the file, then checks what the server stored. An identifier the server chose is removed
// again when that check fails; one given with --id is left alone, since a message may have been
// there before.
int Upload(const TAdminClient::Options& o, bool quiet, const std::vector<std::string>& args) {
  bool raw = false;
  std::optional<uint32_t> id;
  std::string file;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--raw") raw = true;
    else if (args[i] == "--id" && i + 1 < args.size()) id = ParseId(args[++i]);
    else if (args[i] == "--id") throw EClientError("missing value for --id");
    else file = args[i];
  }
  if (file.empty()) throw EClientError("upload: no file given");
  // 0 is the identifier a failed reply carries: a message stored there could
  // not be told from a failure. One an earlier version stored stays readable.
  if (id && *id == 0) throw EClientError("upload: identifier 0 is not for messages (a failed reply carries it)");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EClientError("cannot read " + file);
  // The whole file is held in memory: its size goes into the head before the first byte, and its
  // WAV header is needed again to confirm the upload.
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Connects only after the arguments and the file have proved usable, so a mistake there does not
  // reach the server.
  TAdminClient c(o);
  std::optional<uint32_t> reserved;  // the identifier the server chose for this upload
  try {
    const TSaveResult r = c.Save(!raw, id, bytes.data(), bytes.size(), MakeProgress(quiet, "upload"));
    // Without --id the server allocated the identifier for this upload alone.
    if (!id && (r.Status == stOk || r.Notified)) reserved = r.Id;
    std::optional<std::string> failure;
    if (r.Status != stOk) failure = "failed: " + Describe(r.Status, r.Notified);
    else failure = ConfirmUpload(c, o, !raw, bytes, r.Id);
    if (failure) {
      const uint32_t into = id ? *id : r.Id;
      std::string what = "upload of " + file;
      // A plain refusal may carry identifier 0, which names no message, so it is left out of the
      // text.
      if (into != 0 || r.Status == stOk || r.Notified) what += " into message " + std::to_string(into);
      std::cerr << what << " " << *failure << (reserved ? RemoveReservation(o, *reserved) : "") << "\n";
      // A refused or unconfirmed upload returns 1 here, while a lost connection goes through the
      // handler below and ends with 2.
      return kRefused;
    }
    std::cout << "uploaded " << file << " (" << bytes.size() << " bytes) as message " << r.Id << "\n";
    return kDone;
  } catch (const std::exception& e) {
    const std::string into = reserved ? " into message " + std::to_string(*reserved) : id ? " into message " + std::to_string(*id) : "";
    // Thrown again with the file and the identifier added, because the client's own message names
    // neither.
    throw EClientError("upload of " + file + into + ": " + e.what() + (reserved ? RemoveReservation(o, *reserved) : ""));
  }
}

// The server's records are in its code page, but for values a caller sent
// in UTF-8 (an HTTP request's): each line is read as what it is.
std::string RecordInUtf8(const Bytes& data) {
  const std::string text(data.begin(), data.end());
  std::string out;
  // Cyrillic letters take two bytes in UTF-8 against one in the code page. The extra half is only
  // a starting size; the string grows further when needed.
  out.reserve(text.size() + text.size() / 2);
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    // The newline stays with its line, so the joined output keeps the line ends as they were. A
    // last line without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(from, end - from);
    // Decided line by line, because one record can mix both encodings and converting a UTF-8 line
    // again would garble it.
    out += fsrv::platform::IsUtf8(line) ? line : fsrv::platform::Win1251ToUtf8(line);
    from = end;
  }
  return out;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // A failed open leaves the stream in an error state as well, so this one test covers opening and
  // writing.
  if (!out) throw EClientError("cannot write " + path);
}

// Fetches all messages in one load and keeps them in memory, then writes each in the form that the
// options and its kind call for.
int Download(const TAdminClient::Options& o, bool quiet, const std::vector<std::string>& args) {
  std::string dir = ".";
  bool wav = false, pcm = false, raw = false;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) dir = args[++i];
    else if (args[i] == "--out") throw EClientError("missing value for --out");
    else if (args[i] == "--wav") wav = true;
    else if (args[i] == "--pcm") pcm = wav = true;
    else if (args[i] == "--raw") raw = true;
    else ids.push_back(ParseId(args[i]));
  }
  if (ids.empty()) throw EClientError("download: no identifier given");
  // --pcm has switched on `wav` by now, so this also refuses --raw together with --pcm.
  if (raw && wav) throw EClientError("download: --raw and --wav exclude each other");
  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw EClientError("cannot create " + dir + ": " + ec.message());
  TAdminClient c(o);
  const TLoadResult r = c.Load(ids, MakeProgress(quiet, "download"));
  int rc = kDone;
  if (r.Status != stOk) {
    std::cerr << "download of message";
    if (ids.size() > 1) std::cerr << "s";
    for (uint32_t id : ids) std::cerr << " " << id;
    std::cerr << " failed: " << Describe(r.Status, r.Notified) << "\n";
    rc = kRefused;
    // The refusal does not say which one is missing.
    if (r.Status == stNoFile && !r.Notified && ids.size() > 1)
      for (uint32_t id : ids)
        if (!c.Peek(id, 0)) std::cerr << "message " << id << " does not exist\n";
  }
  for (const TLoadedFile& f : r.Files) {
    const std::string stem = dir + "/" + std::to_string(f.Id);
    // Only the first kKindBytes bytes are examined, the same amount Info fetches, so both commands
    // name the same kind for a message.
    const MessageKind kind = KindOf(f.Data.data(), std::min(f.Data.size(), kKindBytes));
    std::string path;
    if (raw) {
      path = stem + ".fsf";
      WriteFile(path, f.Data.data(), f.Data.size());
    } else if (wav && kind != MessageKind::Voice) {
      // A WAV header around a document or an image makes noise of it.
      std::cerr << "message " << f.Id << " is not voice but " << KindName(kind)
                << ": not written as WAV (download it without --wav)\n";
      // The remaining messages are still written; only the exit code records that one was left
      // out.
      rc = kRefused;
      continue;
    } else if (wav) {
      path = stem + ".wav";
      WriteVoiceWave(path, f.Data, pcm);
    } else if (ServerText(kind)) {
      path = stem + KindExtension(kind);
      // Converting can change the length, so the file may be larger than the size printed below,
      // which is that of the stored message.
      const std::string text = RecordInUtf8(f.Data);
      WriteFile(path, text.data(), text.size());
    } else {
      path = stem + KindExtension(kind);
      WriteFile(path, f.Data.data(), f.Data.size());
    }
    std::cout << "message " << f.Id << ": " << f.Data.size() << " bytes -> " << path << "\n";
  }
  return rc;
}

// One client looks at the identifiers in turn. A message that cannot be loaded sets the exit code,
// and the others are still listed.
int Info(TAdminClient::Options o, const std::vector<std::string>& args) {
  std::vector<uint32_t> ids;
  for (const std::string& a : args) ids.push_back(ParseId(a));
  if (ids.empty()) throw EClientError("info: no identifier given");
  TAdminClient c(o);
  int rc = kDone;
  for (uint32_t id : ids) {
    // Enough bytes to tell the kind; the full size comes from the download head, so a large
    // message need not be read to its end.
    const auto peek = c.Peek(id, kKindBytes);
    if (!peek) {
      std::cerr << "message " << id << " does not exist\n";
      rc = kRefused;
      continue;
    }
    const MessageKind kind = KindOf(peek->Start.data(), peek->Start.size());
    std::cout << "message " << id << ": " << peek->Size << " bytes";
    if (kind == MessageKind::Voice) std::cout << ", " << VoiceDuration(peek->Size);
    std::cout << ", " << KindName(kind) << "\n";
  }
  return rc;
}

// The server answers a delete with success whether or not a message was
// there: each identifier is looked up first.
int Delete(TAdminClient::Options o, const std::vector<std::string>& args) {
  std::vector<uint32_t> ids, present;
  for (const std::string& a : args) ids.push_back(ParseId(a));
  if (ids.empty()) throw EClientError("delete: no identifier given");
  TAdminClient c(o);
  int rc = kDone;
  for (uint32_t id : ids) {
    // Asks for no content bytes, since only whether the load is accepted matters here.
    if (c.Peek(id, 0)) {
      present.push_back(id);
    } else {
      std::cerr << "message " << id << " does not exist\n";
      rc = kRefused;
    }
  }
  // With nothing left to delete, rc is already kRefused, as every identifier given was reported
  // above.
  if (present.empty()) return rc;
  const uint8_t status = c.Delete(present);
  if (status != stOk) {
    std::cerr << "delete failed: " << Describe(status, false) << "\n";
    return kRefused;
  }
  std::cout << "deleted " << present.size() << " message(s)\n";
  // Still kRefused when some identifiers were not found, even though the others have been deleted.
  return rc;
}

// The arguments go to the server as they are, without a check here that they have the form
// KEY=VALUE.
int Reserve(TAdminClient::Options o, const std::vector<std::string>& args) {
  // Reserving moves no message bytes, so no data connection is opened.
  o.OpenData = false;
  TAdminClient c(o);
  // A reserve record needs at least one text; without any it is dropped.
  const auto r = c.Reserve(args.empty() ? std::vector<std::string>{""} : args);
  if (r.Status != stOk) {
    std::cerr << "reserve failed: " << Describe(r.Status, false) << "\n";
    return kRefused;
  }
  std::cout << "reserved message " << r.Id << "\n";
  return kDone;
}

// Options belong before the command. Whatever follows the command's name goes to that command's
// own parser.
int Run(int argc, char** argv) {
  TAdminClient::Options o;
  bool quiet = false;
  int i = 1;
  // Moves `i` onto the value, and the loop's own step then passes it: in "--host h info 5" `i`
  // goes from 1 to 2 here and to 3 in the loop, which stops at "info".
  auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) throw EClientError(std::string("missing value for ") + name);
    return argv[++i];
  };
  // Stops at the first argument that does not begin with a dash, which is the command.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string a = argv[i];
    if (a == "--host") o.Host = value("--host");
    else if (a == "--control-port") o.ControlPort = fsrv::tools::ParsePort(value("--control-port"), "control port");
    else if (a == "--data-port") o.DataPort = fsrv::tools::ParsePort(value("--data-port"), "data port");
    else if (a == "--timeout") o.Timeout = std::chrono::milliseconds(ParseNumber(value("--timeout"), "timeout"));
    else if (a == "--settle") o.SettleWait = std::chrono::milliseconds(ParseNumber(value("--settle"), "settle time"));
    else if (a == "--quiet") quiet = true;
    else if (a == "--help" || a == "-h") {
      Usage(std::cout);
      return kDone;
    } else throw EClientError("unknown option " + a);
  }
  // Options without a command are an error, so the text goes to standard error and the exit code
  // is not 0.
  if (i >= argc) {
    Usage(std::cerr);
    return kUsage;
  }
  const std::string cmd = argv[i++];
  // Built after `i` has moved past the command's name, so it holds only that command's arguments
  // and may be empty.
  const std::vector<std::string> args(argv + i, argv + argc);
  if (cmd == "help") {
    Usage(std::cout);
    return kDone;
  }
  if (cmd == "upload") return Upload(o, quiet, args);
  if (cmd == "download") return Download(o, quiet, args);
  if (cmd == "info") return Info(o, args);
  if (cmd == "delete") return Delete(o, args);
  if (cmd == "reserve") return Reserve(o, args);
  std::cerr << "fsadmin: unknown command " << cmd << "\n";
  Usage(std::cerr);
  return kUsage;
}

}  // namespace

// The only place that turns exceptions into an exit code. Bad arguments and connection failures
// thrown anywhere below end here with one line on standard error.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "fsadmin: " << e.what() << "\n";
    return kUsage;
  }
}
