// The trace of a program's file-changing calls that the floor benchmark
// replays: what the recording table (floor_recorder.cpp) writes and the
// replay (floor_replay.cpp) reads. Host byte order; both run on one machine.
//
//   offset  size  field
//   0       8     magic "FLOORTR1"
//   then entries, each:
//   0       1     op (FloorOp)
//   1       1     0
//   2       2     bytes of the first name that follow (0: none)
//   4       4     handle (or stream number) the call was made on or returned
//   8       4     offset (write), size (truncate), 0 otherwise
//   12      4     count (write, stream write), 0 otherwise
//   16      2     bytes of the second name that follow (rename, replace)
//   18      2     0
//   20            the first name, then the second, without terminators
//
// Names are as the files are named on disk (resolved without regard to
// case when the recording ran), relative to the program's directory.
#ifndef BENCH_FLOOR_TRACE_H
#define BENCH_FLOOR_TRACE_H

#include <cstdint>

namespace bench {

inline constexpr char kFloorMagic[8] = {'F', 'L', 'O', 'O', 'R', 'T', 'R', '1'};
inline constexpr uint32_t kFloorEntrySize = 20;
// The environment variable that names the trace file of a recording run.
inline constexpr const char *kFloorTraceVariable = "FLOOR_TRACE";

enum FloorOp : uint8_t {
  kFloorCreate = 1,   // name -> handle
  kFloorOpen,         // name -> handle (read and write)
  kFloorWrite,        // handle, offset, count
  kFloorTruncate,     // handle, offset = size
  kFloorClose,        // handle
  kFloorDelete,       // name
  kFloorRename,       // name -> second name, refusing an existing target
  kFloorReplace,      // name -> second name, synced, replacing it
  kFloorStreamOpen,   // name, handle = stream number; count 1 = append ("at"), 0 = "wb"
  kFloorStreamWrite,  // handle = stream number, count
  kFloorStreamClose,  // handle = stream number
  kFloorSyncFile,     // name: its bytes put on disk
  kFloorSyncFolder,   // name: the folder holding it put on disk
};

}  // namespace bench

#endif
