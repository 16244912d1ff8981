// TMailGateway: the mail gateway (records 0x80) as the kernel link runs it:
// the kernels' mail commands over the SMTP alias list and the mailbox list,
// and the mailbox timer pass that announces new mail to every kernel.
//
// Lifetime: borrows both lists, which outlive it.
// Threading: as TGateway; the replies and announcements go out on the worker.
#pragma once
#include "gateway/announcer_slot.h"
#include "gateway/gateway.h"
#include "mail/mail_commands.h"

namespace fsrv {

class TMailGateway : public TGateway {
 public:
  explicit TMailGateway(const TMailLists& lists) : lists_(lists) {}

  uint8_t Code() const override;
  const char* Name() const override { return "MAIL"; }
  // Each command replies itself, through the announcer; nothing is returned.
  std::optional<std::string> Handle(int32_t client, const uint8_t* data, size_t length) override;
  void Start(TKernelAnnouncer& announcer) override;
  // Ends a mailbox check under way, so that the worker's stop does not wait
  // for a server that answers slowly.
  void Stop() override;
  // The mailbox timer pass runs between commands, so checks never overlap one.
  int32_t IdleInterval() const override { return 1000; }
  void Idle() override;

  // The alias and mailbox lists (for the status).
  const TMailLists& Lists() const { return lists_; }

 private:
  const TMailLists lists_;
  TAnnouncerSlot announcer_;
};

}  // namespace fsrv
