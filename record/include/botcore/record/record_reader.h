// Reading a record back: for the replay and for the record reader program.
#ifndef BOTCORE_RECORD_READER_H
#define BOTCORE_RECORD_READER_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "botcore/record/record_format.h"

namespace botcore::record {

struct Entry {
    enum Kind { call, signal, end } kind = call;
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

struct Record {
    nlohmann::json header;
    std::vector<Entry> entries;
};

// Reads the record at `path`. A last line cut short (the program was killed while it was being
// written) is left out. false, with one line in *error, when the file cannot be read, is not a
// record, is a record of another format, or holds a line that is not a call of that format.
bool read_record(const std::string &path, Record *record, std::string *error);

// The call as a reader knows it: serialPutchar(0x80), wiringPiI2CReadReg8(10, 0x02); for a
// signal or the end, what it is.
std::string describe(const Entry &entry);

}  // namespace botcore::record

#endif  // BOTCORE_RECORD_READER_H
