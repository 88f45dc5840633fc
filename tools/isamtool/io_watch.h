// A watch over the platform calls made while it is in place: it notes the
// first call that failed, so that a command which acts on what it read can
// tell "the files say so" from "a read failed". It sits above the table in
// use and passes every call down unchanged.
//
// Counted as failed: an open of a file that exists, a create, a transfer
// that failed or moved fewer bytes than asked while the file holds them (a
// read at the end of a file is not a failure), a cut, a close, a folder
// listing, the making of a folder. Deletes, renames and the removal of a
// folder are the command's own steps and are not watched; nor is a second
// name (a link), whose failure the command answers with a copy.
#ifndef TOOLS_ISAMTOOL_IO_WATCH_H
#define TOOLS_ISAMTOOL_IO_WATCH_H

#include <string>

namespace isamtool {

class IoWatch {
 public:
  IoWatch();  // installs the watch; one at a time
  ~IoWatch();
  IoWatch(const IoWatch &) = delete;
  IoWatch &operator=(const IoWatch &) = delete;

  bool failed() const;
  // The first failed call, as "reading FILE" or the like; "" when none.
  std::string first_failure() const;
  // Forgets what was noted.
  void reset();

 private:
  bool installed_ = false;
};

}  // namespace isamtool

#endif
