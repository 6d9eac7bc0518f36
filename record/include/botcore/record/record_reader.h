// Reading a record back: for the replay and for the record reader program.
#ifndef BOTCORE_RECORD_READER_H
#define BOTCORE_RECORD_READER_H

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "botcore/record/record_format.h"

namespace botcore::record {

struct Entry {
    // `unwritten`: the record could not be written on from here; `text` says why.
    enum Kind { call, signal, end, unwritten } kind = call;
    Call what = Call::count;
    long long t = 0;         // microseconds since the backend's first clock reading
    long long args[3] = {};  // in the order of the call's format
    std::string text;        // the string argument, for the calls that have one
    double real = 0;         // the floating-point argument, for the calls that have one
    long long result = 0;
    std::string result_text;  // what the call gave back besides its result (a line's holder)
    std::string frame;        // the frame's file in the folder beside the record; empty for none
    int signal_number = 0;
    size_t line = 0;  // in the file, from 1
};

// The longest line a record may hold: a call's line is well under 8 KiB (its string is cut at
// 1 KiB), and the header holds the command line and the BOTCORE_ settings.
constexpr size_t kMaxLineBytes = 1 << 20;

// Reads a record line by line, so that a record of any length takes little memory. A last line
// cut short (the program was killed while it was being written) is left out. Only a regular
// file is read: a FIFO or a device (/dev/zero) is refused before anything is read from it.
class FlatLine;

class RecordReader {
  public:
    RecordReader();
    ~RecordReader();
    RecordReader(const RecordReader &) = delete;
    RecordReader &operator=(const RecordReader &) = delete;

    // Opens the record at `path` and reads its header. false, with one line in *error, when the
    // file cannot be read, is not a record, or is a record of another format.
    bool open(const std::string &path, std::string *error);
    // The next entry: true; false at the record's end (*error empty) or at a line that is not
    // an entry of the record's format (*error names the file and the line).
    bool next(Entry *entry, std::string *error);
    const nlohmann::json &header() const { return header_; }

  private:
    // The next line into *line; false at the end of the file (*error empty) or when it cannot
    // be read or is too long (*error set). *cut_short: it did not end in a newline.
    bool read_line(std::string *line, bool *cut_short, std::string *error);

    int fd_ = -1;
    std::string path_;
    nlohmann::json header_;
    std::vector<char> buffer_;
    size_t start_ = 0, filled_ = 0;  // the unread part of buffer_
    size_t number_ = 0;              // lines read
    bool done_ = false;
    std::unique_ptr<FlatLine> line_;  // the parser's fields of the line read last
};

struct Record {
    nlohmann::json header;
    std::vector<Entry> entries;
};

// Reads the whole record at `path` (RecordReader, entry by entry). false, with one line in
// *error, where RecordReader refuses it.
bool read_record(const std::string &path, Record *record, std::string *error);

// The call as a reader knows it: serialPutchar(0x80), wiringPiI2CReadReg8(10, 0x02); for a
// signal or the end, what it is.
std::string describe(const Entry &entry);

}  // namespace botcore::record

#endif  // BOTCORE_RECORD_READER_H
