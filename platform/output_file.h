// A recording's file while it is written: created new, written at offsets, cut back, put on
// the disk, and kept at its name. One thread writes at a time (the media writer's mux lock);
// output_file_sync may run beside any other call but output_file_close.
// Contract for a backend:
// - output_file_create never replaces, opens or follows anything already at the path (a
//   file, a folder, a link, also one that points nowhere): that is OUTPUT_FILE_EXISTS, so the
//   caller can take the next name.
// - output_file_write_at writes every byte of every span, in order, from `offset` on; less is
//   a failure.
// - output_file_keep_at_name notices that the file no longer lies at its name (it was
//   deleted, its folder was deleted, it was renamed or moved away) and brings it back there:
//   the folders are made again and the file's data so far is put at the name, and later
//   writes go to the file at the name. A system that never lets an open file lose its name
//   answers OUTPUT_FILE_AT_NAME.
// - output_file_close puts the data on the disk first and reports whether that worked; with
//   `remove` it deletes the file instead (a recording that holds nothing).
#pragma once
#include <cstddef>
#include <cstdint>

struct OutputFile;

struct OutputSpan {
    const void* data;
    size_t size;
};

enum OutputFileError {
    OUTPUT_FILE_OK = 0,
    OUTPUT_FILE_EXISTS,      // something already has the name
    OUTPUT_FILE_CANNOT_OPEN, // no such folder, no permission, a full disk...
};

enum OutputFilePlace {
    OUTPUT_FILE_AT_NAME = 0,  // where it was created
    OUTPUT_FILE_RESTORED,     // it had lost its name and is back at it
    OUTPUT_FILE_LOST,         // it lost its name and cannot be put back
};

// Creates the file (UTF-8 path); null with *error set on failure.
OutputFile* output_file_create(const char* path, OutputFileError* error);
bool output_file_write_at(OutputFile* file, const OutputSpan* spans, int count, int64_t offset);
// Cuts the file to `size` bytes.
bool output_file_truncate(OutputFile* file, int64_t size);
// Puts what was written on the disk.
bool output_file_sync(OutputFile* file);
OutputFilePlace output_file_keep_at_name(OutputFile* file);
// Ends the file (see the contract); false when its data could not be put on the disk. Frees it.
bool output_file_close(OutputFile* file, bool remove);
