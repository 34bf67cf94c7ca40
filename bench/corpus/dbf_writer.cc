/*
 * Keeps at most one shapelib table open and writes each record as a row of string columns. One
 * column list drives both creation and writing, so the two agree on order. create() must succeed
 * before append(); close() may come at any point.
 */
#include "bench/corpus/dbf_writer.h"

#include <shapefil.h>

#include <iterator>

namespace sigindex::corpus {
namespace {

struct Field {
  const char *name;
  int width;
  const std::string Record::*value;
};

// Position here is the column number in both loops: SURNAME is 0, SOURCE is 5.
constexpr Field kFields[] = {
    {"SURNAME", kSurnameWidth, &Record::surname}, {"GIVEN", kGivenWidth, &Record::given},
    {"EVENT", kEventWidth, &Record::event},       {"DATE", kDateWidth, &Record::date},
    {"PLACE", kPlaceWidth, &Record::place},       {"SOURCE", kSourceWidth, &Record::source},
};

}  // namespace

DbfWriter::~DbfWriter() { close(); }

bool DbfWriter::create(const std::string &path, std::string *error) {
  close();
  DBFHandle table = DBFCreate(path.c_str());
  if (table == nullptr) {
    *error = "cannot create the dBase file " + path;
    return false;
  }
  for (const Field &field : kFields) {
    if (DBFAddField(table, field.name, FTString, field.width, 0) < 0) {
      DBFClose(table);
      *error = std::string("cannot add the field ") + field.name + " to " + path;
      return false;
    }
  }
  table_ = table;
  rows_ = 0;
  return true;
}

bool DbfWriter::append(const Record &record, std::string *error) {
  DBFHandle table = static_cast<DBFHandle>(table_);
  for (int i = 0; i < static_cast<int>(std::size(kFields)); ++i) {
    const Field &field = kFields[i];
    const std::string &value = record.*field.value;
    if (static_cast<int>(value.size()) > field.width) {
      *error = std::string("field ") + field.name + " is longer than " +
               std::to_string(field.width) + " bytes: " + value;
      return false;
    }
    // The library counts rows from 0, the message from 1.
    if (!DBFWriteStringAttribute(table, rows_, i, value.c_str())) {
      *error = "cannot write row " + std::to_string(rows_ + 1) + " of the dBase file";
      return false;
    }
  }
  // Advances only after every column is written, so a failed append leaves the row number as it
  // was.
  ++rows_;
  return true;
}

void DbfWriter::close() {
  if (table_ != nullptr) DBFClose(static_cast<DBFHandle>(table_));
  // Null makes a second close, such as the destructor's, do nothing.
  table_ = nullptr;
}

}  // namespace sigindex::corpus
