/* The bits of the open mode word that the files read. A database passes its
 * one mode word unchanged to its data file and its index files, so the paged
 * files (FLEN_MODE_*) and the map and store pairs (VLEN_MODE_*) give these
 * bits one meaning; both sets of names stand for the values here. The
 * database layer's own bits are in isam/isamv3.h. */
#ifndef ISAM_OPEN_MODE_H
#define ISAM_OPEN_MODE_H

#define ISAM_FILE_MODE_READ_ONLY 0x0002
#define ISAM_FILE_MODE_WRITE_THROUGH 0x0004
#define ISAM_FILE_MODE_WRITE_CLEAN 0x0008
/* Bulk build: the files' writes are held in memory and written back in file
 * order at each flush (and when the held pages pass a budget); see
 * ISAM_MODE_BULK in isam/isamv3.h. */
#define ISAM_FILE_MODE_BULK 0x1000
#define ISAM_FILE_MODE_OPEN 0x4000
#define ISAM_FILE_MODE_RECOVERY 0x8000

#endif
