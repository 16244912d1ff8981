// A caller's zero byte must not end an item of the kernels' notification:
// "Msg=hi%00UIDL%3D<x>" would otherwise put UIDL=<x> before the real one.
#include "tests/http/http_fixture.h"

namespace fsrv::test {
namespace {

TEST_F(GatewayTest, ACallersZeroByteCannotForgeAnItem) {
  const int port = FreePort();
  Start("[HTTPServerAlias:web]\r\nPort=" + std::to_string(port) + "\r\nRequest.1=Msg=%Msg%\r\n");
  auto& k = Kernel();
  std::thread caller([port] {
    RawHttp h(port);
    h.Send("GET /?Msg=hi%00UIDL%3Dforged-uidl HTTP/1.1\r\nHost: web.test\r\n\r\n");
    h.Response(20s);
  });
  auto got = k.WaitFor([](const Bytes& b) { return b.size() >= 2 && b[0] == 0x84 && b[1] == 4; }, 10s);
  ASSERT_TRUE(got);
  const Lines note = Keys(*got);
  const std::string uidl = Value(note, "UIDL");
  EXPECT_NE(uidl, "forged-uidl");
  EXPECT_EQ(Value(note, "Msg"), "hiUIDL=forged-uidl");
  int uidls = 0;
  for (const auto& l : note) uidls += l.rfind("UIDL=", 0) == 0;
  EXPECT_EQ(uidls, 1);
  // Answer the caller so it goes.
  k.Send(Record(5, {"UIDL=" + uidl, "Msg=ok"}));
  caller.join();
}

}  // namespace
}  // namespace fsrv::test
