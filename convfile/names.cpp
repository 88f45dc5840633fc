// The names the run opens or creates, each of which must mean one file.
//
// DOS names have no letter case; here newstext.mp and NEWSTEXT.mp can lie
// side by side, and the run would take one of them under one name and the
// other under another (renaming one database, then failing to create the
// new one beside the other). A directory where a name matches two files is
// refused before anything is changed.
#include <cstdio>

#include "console/console.h"
#include "convfile/convfile.h"
#include "platform/platform.h"

namespace {

constexpr const char *kNames[] = {
    "PAGEWIRE.OPT", CV_OPTIONS_NEW, "database.err", "newstext.dt", "newstext.mp",
    "newstext.st",  "newstext.nx",  "newstext.nx$", "oldnews.dt",  "oldnews.mp",
    "oldnews.st",   "oldnews.nx",   "oldnews.nx$",
};

}  // namespace

extern "C" int cv_check_names(void) {
  int sound = 1;
  for (const char *name : kNames) {
    char first[16];
    char second[16];
    if (plat_matches(name, first, second, sizeof first) < 2) continue;
    char text[80];
    std::snprintf(text, sizeof text, "Two files for one name: %s and %s; nothing changed", first,
                  second);
    con_error_box(text);
    sound = 0;
  }
  return sound;
}
