// src/json (tw_json): the JSON reader and writer the whole program uses; this
// header includes the four parts below. Start with value.h, then parse.h and
// write.h; decode.h holds the rules for reading records.
//
// tw_json: the program's JSON library.
//
//   json/value.h   Value, Member, Kind: the document model (numbers keep
//                  their literal text, objects keep member order and
//                  duplicates, no recursion in copy or destruction).
//   json/parse.h   Parse(text, ParseMode::kWhole | kFirstValue): strict
//                  RFC 8259, depth limit kMaxDepth (10000), invalid UTF-8
//                  and lone surrogates as U+FFFD.
//   json/write.h   Write (compact), WriteIndented (two spaces, ": ", no
//                  final line feed), AppendQuoted (string escaping with
//                  \u003c \u003e \u0026 \u2028 \u2029 and \ufffd).
//   json/decode.h  Record decoding: MatchField (exact, then case-blind,
//                  per member in document order), ParseInt64 (strict
//                  integers), ReadString / ReadBool / ReadInt64 (null
//                  leaves the field), TypeError.
//
// Nothing in the library recurses on nesting depth, and errors are values
// (tw::Error), never exceptions.
#pragma once

#include "json/decode.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
