// GMime for the mail gateway: the library set up once for the whole
// process, and its reference-counted objects released by their owner.
#pragma once
#include <gmime/gmime.h>

#include <memory>

namespace fsrv {

// Before the first GMime call; any thread, any number of times.
void InitGMime();

struct TGObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using TGObjectPtr = std::unique_ptr<T, TGObjectUnref>;

}  // namespace fsrv
