#include "kernel/voice_processor.h"

#include <cstring>
#include <exception>

#include "common/error.h"
#include "log/log.h"

namespace fsrv {

using namespace kern;

TVoiceProcessor::TVoiceProcessor(TResourceTable& table, TVoiceDriver& driver, TFileManager& files, Sender send,
                                 Now now)
    : table_(table), driver_(driver), files_(files), send_(std::move(send)), now_(std::move(now)) {}

void TVoiceProcessor::Send(int32_t client, const Bytes& record) {
  // A negative client stands for nobody to answer, and calling an empty Sender would throw
  // std::bad_function_call.
  if (client < 0 || !send_) return;
  send_(client, record);
}

void TVoiceProcessor::Handle(const TTask& task) {
  // Several lines per play: written in batches, before the next reply leaves.
  const TLogDeferral defer;
  try {
    if (task.Kind == tkKernelRecord) {
      Command(task);
    } else if (task.Kind == tkKernelDeparted) {
      ReleaseClient(task.Client, true);
      table_.PublishAll();
    } else if (task.Kind == tkDriverEvent && task.Data.size() >= 20) {
      int32_t v[5];
      std::memcpy(v, task.Data.data(), sizeof v);
      Event(v[0], v[1], v[2], v[3], v[4]);
    }
  } catch (const std::exception& e) {
    LogWrite(std::string("Ошибка обработки задания голосового обработчика: ") + e.what());
  }
}

void TVoiceProcessor::Command(const TTask& task) {
  const TVoiceCommand c = DecodeVoiceCommand(task.Data.data(), task.Data.size());
  switch (c.kind) {
    case TVoiceCommand::Play: StartPlay(task, c); break;
    case TVoiceCommand::StopPlay: StopPlay(task, c); break;
    case TVoiceCommand::Record: StartRecord(task, c); break;
    case TVoiceCommand::StopRecord: StopRecord(task, c); break;
    case TVoiceCommand::Delete: DeleteMessages(task, c); break;
    case TVoiceCommand::Resources: AnswerResources(task, c); break;
    // A kernel gives back only what it holds itself, whatever Node it names.
    case TVoiceCommand::Release: ReleaseClient(task.Client, false); break;
    case TVoiceCommand::TooShort: LogWrite(Format("Недостаточно параметров в команде %Xh", c.code)); break;
    case TVoiceCommand::DeleteTooShort:
      LogWrite(Format("Недостаточно параметров в команде %Xh (Удалить сообщение)", c.code));
      break;
    case TVoiceCommand::ResourcesTooShort:
      LogWrite(Format("Недостаточно параметров в команде %Xh (Запрос списка ресурсов)", c.code));
      break;
    case TVoiceCommand::UnknownMode:
      LogWrite(Format("Задан неизвестный режим (%Xh) в команде %Xh", c.mode, c.code));
      break;
    case TVoiceCommand::Unknown:
      LogWrite(Format("Неизвестная команда от \"KERN\" %Xh", task.Data.empty() ? 0u : unsigned(task.Data[0])));
      break;
  }
  switch (c.kind) {
    case TVoiceCommand::Play:
    case TVoiceCommand::StopPlay:
    case TVoiceCommand::Record:
    case TVoiceCommand::StopRecord:
      if (TResourceRecord* r = table_.Find(c.node)) TResourceTable::Publish(*r);
      break;
    case TVoiceCommand::Release: table_.PublishAll(); break;
    default: break;
  }
  if (stats_ && task.Received != Clock::time_point{})
    stats_->commandLatency.Observe(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - task.Received).count()));
}

void TVoiceProcessor::Event(int32_t /*segId*/, int32_t event, int32_t resId, int32_t status, int32_t error) {
  TResourceRecord* r = table_.Find(resId);
  if (!r) return;
  switch (event) {
    case DRV_EV_RECORD_ENDED: RecordEnded(*r, error); break;
    case DRV_EV_PLAY_ENDED:
    case DRV_EV_PLAY_ENDED_2: PlayEnded(*r, error); break;
    case DRV_EV_PLAY_STOPPED:
    case DRV_EV_PLAY_STOPPED_2:
      // The driver stopped the play itself: the channel goes back.
      if (!r->Play.Releasing && r->Play.Held()) Release(*r, kPlaySide);
      break;
    case DRV_EV_RECORD_CAUGHT: Captured(*r, kRecordSide, status, &TVoiceProcessor::BeginRecord); break;
    case DRV_EV_RECORD_FREED: Released(*r, kRecordSide, error); break;
    case DRV_EV_PLAY_CAUGHT: Captured(*r, kPlaySide, status, &TVoiceProcessor::BeginPlay); break;
    case DRV_EV_PLAY_FREED: Released(*r, kPlaySide, error); break;
    default: break;  // DRV_EV_IGNORED and unknown events
  }
  TResourceTable::Publish(*r);
}

bool TVoiceProcessor::Defer(TResourceRecord& r, const TTask& task, const TVoiceCommand& c) {
  if (hold_ && hold_->record == &r && hold_->task == &task) {
    hold_->held.push_back(std::make_unique<TTask>(task));
    return true;
  }
  if (r.Queue.Size() < kMaxDeferred) {
    r.Queue.Push(task);
    return true;
  }
  LogWrite(Format("Очередь отложенных команд переполнена (ResourseID: %d): команда %Xh отклонена", c.node, c.code));
  switch (c.kind) {
    case TVoiceCommand::Play: Send(task.Client, BuildPlayResult(c.node, opPlay, stBusy, c.ids)); break;
    case TVoiceCommand::StopPlay: Send(task.Client, BuildPlayResult(c.node, opStop, stBusy)); break;
    case TVoiceCommand::Record: Send(task.Client, BuildRecordResult(c.node, opRecord, stBusy, c.msgId)); break;
    default: break;
  }
  return false;
}

// Runs the oldest waiting command of `r`. A command that has to wait again
// keeps its place and the next one is tried, each at most once, so that a
// waiting stop is not starved behind a waiting capture.
void TVoiceProcessor::Resume(TResourceRecord& r) {
  ResumeHold hold{&r, nullptr, {}};
  // Keeping the previous hold lets Resume be entered again from inside a running command; each
  // level puts its caller's hold back.
  ResumeHold* const outer = hold_;
  // The count is fixed before the loop, so commands queued meanwhile are not tried in this pass.
  // With A, B, C waiting, if A has to wait again and B runs, the loop stops with A held, and the
  // queue becomes A, C.
  const size_t count = r.Queue.Size();
  for (size_t i = 0; i < count; ++i) {
    TaskPtr t = r.Queue.Pop();
    if (!t) break;
    const size_t held = hold.held.size();
    hold.task = t.get();
    hold_ = &hold;
    try {
      Command(*t);
    } catch (const std::exception& e) {
      LogWrite(std::string("Ошибка обработки задания голосового обработчика: ") + e.what());
    }
    hold_ = outer;
    // An unchanged hold means the command did not ask to wait here: it was handled or it threw.
    // Either way the turn is used up.
    if (hold.held.size() == held) break;
  }
  hold_ = outer;
  r.Queue.PushFront(std::move(hold.held));
}

void TVoiceProcessor::AnswerResources(const TTask& task, const TVoiceCommand& c) {
  if (task.Client < 0) return;
  auto& records = table_.Records();
  if (records.empty()) {
    Send(task.Client, BuildResourceInfoEmpty(c.node));
    return;
  }
  for (size_t i = 0; i < records.size(); ++i)
    Send(task.Client, BuildResourceInfo(c.node, i + 1 == records.size(), static_cast<uint16_t>(records[i].ResID),
                                        records[i].Type));
}

void TVoiceProcessor::ReleaseClient(int32_t client, bool departed) {
  if (client < 0) return;
  // A departed kernel's waiting commands would capture channels for nobody
  // once resumed; a kernel still here gets its waiting commands answered.
  if (departed)
    for (auto& r : table_.Records()) r.Queue.RemoveClient(client);
  for (auto& r : table_.Records()) {
    if (r.Play.Owner == client) {
      r.Play.Abandon();
      Release(r, kPlaySide);
    }
    if (r.Record.Owner == client) {
      r.Record.Abandon();
      Release(r, kRecordSide);
    }
  }
}

void TVoiceProcessor::CountUnended() {
  for (auto& r : table_.Records()) {
    if (r.Play.End() && stats_) stats_->playsStopped.Add();
    if (r.Record.End() && stats_) stats_->recordsStopped.Add();
  }
}

bool TVoiceProcessor::Refused(TResourceRecord& r, TRefusedRelease& refused, int32_t code, const char* side) {
  ++refused.refusals;
  // With kMaxRefusals at 3, the first two refusals each schedule a retry 1000 ms ahead and return
  // false; the third clears the count and returns true, so a later release starts with a full
  // allowance.
  if (refused.refusals >= kMaxRefusals) {
    refused = {};
    LogWrite(Format("Канал для %s файла считается свободным после %d отказов освобождения (ResourseID: %d, Error=%d): ",
                    side, kMaxRefusals, r.ResID, code));
    return true;
  }
  refused.retryAt = now_() + kRetryInterval;
  refusalPending_ = true;
  LogWrite(Format("Отказ освобождения канала для %s файла (ResourseID: %d, Error=%d): повтор через %d мс", side,
                  r.ResID, code, int(kRetryInterval.count())));
  return false;
}

void TVoiceProcessor::RetryReleases() {
  if (!refusalPending_) return;
  refusalPending_ = false;
  struct TPublish {
    TResourceTable& t;
    ~TPublish() { t.PublishAll(); }
  } publish{table_};
  const auto now = now_();
  for (auto& r : table_.Records()) {
    // A retry may resume commands that refuse again: the flag is set anew.
    if (r.Play.Refused.refusals && r.Play.Releasing) {
      if (now >= r.Play.Refused.retryAt)
        Release(r, kPlaySide, false);
      else
        refusalPending_ = true;
    }
    if (r.Record.Refused.refusals && r.Record.Releasing) {
      if (now >= r.Record.Refused.retryAt)
        Release(r, kRecordSide, false);
      else
        refusalPending_ = true;
    }
  }
}

}  // namespace fsrv
