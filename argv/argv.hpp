// Argument library: turns a program's argument words into values of its own
// variables, driven by a table of argv_t entries.
//
// The caller describes its options in a table ended by an entry whose
// ar_short_arg is ARGV_TABLE_END and calls argv_process once at start. The
// library matches short options (and clusters of them), long options (with
// abbreviation), typed values, positional, mandatory and alternative
// arguments, prints usage and value displays, takes settings from the
// GLOBAL_ARGV variable, extra words from "ARGV_<PROGRAM>" and from argument
// files, and on an error prints its messages and ends the process.
#pragma once

#include <cstdio>

// One entry of an argument table.
struct argv_t {
  char ar_short_arg;         // option letter, a special value below, or 0 (long name only)
  const char *ar_long_arg;   // long name matched after "--", or null
  unsigned int ar_type;      // type code (low 6 bits) OR-ed with the flag bits
  void *ar_variable;         // caller's variable (argv_list_t for arrays); null only in OR/XOR
  const char *ar_var_label;  // label of the value in usage output, or null
  const char *ar_comment;    // description in long usage output, or null
};

// The variable of an array entry; zero it before its first parse.
struct argv_list_t {
  int value_count;  // number of values stored
  void *values;     // malloc'ed storage of value_count elements of the type's size
};

// Special values of ar_short_arg, read as an unsigned byte. They are char
// typed so that they fit a table initialiser without narrowing.
constexpr char ARGV_TABLE_END = static_cast<char>(255);  // ends the table
constexpr char ARGV_MAND = static_cast<char>(254);       // mandatory positional argument
constexpr char ARGV_MAYBE = static_cast<char>(253);      // optional positional argument
constexpr char ARGV_OR = static_cast<char>(252);         // neighbours: at most one of them
constexpr char ARGV_XOR = static_cast<char>(251);        // neighbours: exactly one of them

// Type codes, in the low six bits of ar_type.
constexpr unsigned int ARGV_TYPE_MASK = 0x3f;
constexpr unsigned int ARGV_TYPE_FLAG = 1;              // char: set to 1
constexpr unsigned int ARGV_TYPE_NEG_FLAG = 2;          // char: set to 0
constexpr unsigned int ARGV_TYPE_FLAG_ARG = 3;          // char: truth of the value
constexpr unsigned int ARGV_TYPE_CHARACTER = 4;         // char
constexpr unsigned int ARGV_TYPE_STRING = 5;            // char *, malloc'ed copy
constexpr unsigned int ARGV_TYPE_SHORT_INT = 6;         // int16_t
constexpr unsigned int ARGV_TYPE_USHORT_INT = 7;        // uint16_t
constexpr unsigned int ARGV_TYPE_INTEGER = 8;           // int
constexpr unsigned int ARGV_TYPE_UINTEGER = 9;          // unsigned int
constexpr unsigned int ARGV_TYPE_LONG_INT = 10;         // long
constexpr unsigned int ARGV_TYPE_ULONG_INT = 11;        // unsigned long
constexpr unsigned int ARGV_TYPE_FLOATING = 12;         // float
constexpr unsigned int ARGV_TYPE_DOUBLE_FLOATING = 13;  // double
constexpr unsigned int ARGV_TYPE_BINARY = 14;           // int, base 2
constexpr unsigned int ARGV_TYPE_OCTAL = 15;            // int, base 8
constexpr unsigned int ARGV_TYPE_HEXADECIMAL = 16;      // int, base 16
constexpr unsigned int ARGV_TYPE_INCREMENT = 17;        // int, +1 per use
constexpr unsigned int ARGV_TYPE_LONG_SIZE = 18;        // long, with [bkmg] suffix
constexpr unsigned int ARGV_TYPE_ULONG_SIZE = 19;       // unsigned long, with [bkmg] suffix
constexpr unsigned int ARGV_TYPE_INT_FLAG = 20;         // int: set to 1
constexpr unsigned int ARGV_TYPE_INT_NEG_FLAG = 21;     // int: set to 0
constexpr unsigned int ARGV_TYPE_INT_FLAG_ARG = 22;     // int: truth of the value

// Flag bits of ar_type.
constexpr unsigned int ARGV_USED_BIT = 0x1000;       // set by the parse when the entry is given
constexpr unsigned int ARGV_MANDATORY_BIT = 0x2000;  // the option must be given
constexpr unsigned int ARGV_ARRAY_BIT = 0x4000;      // collect every value in an argv_list_t

// Usage kinds (argv_usage_type, argv_error_type, argv_usage).
constexpr int ARGV_SHOW_NONE = 0;
constexpr int ARGV_SHOW_SHORT = 1;
constexpr int ARGV_SHOW_LONG = 2;
constexpr int ARGV_SHOW_SEE = 4;
constexpr int ARGV_SHOW_SHORT_REMARK = 5;
constexpr int ARGV_SHOW_ALL = 6;

// Room of argv_program: up to 256 characters and the terminator.
constexpr int ARGV_PROGRAM_SIZE = 257;

// Settings; a caller may change them before argv_process.
extern char argv_program[ARGV_PROGRAM_SIZE];  // program name in messages ("Unknown")
extern int argv_interactive;                  // errors end the process (1)
extern FILE *argv_error_stream;               // messages and displays (stderr); null: silent
extern int argv_error_code;                   // exit status after an error (1)
extern int argv_close_enable_b;               // split name=value words at "=" (1)
extern int argv_multi_accept_b;               // an option may be repeated (1)
extern int argv_usage_type;                   // kind for "usage", "help", "?" (ARGV_SHOW_LONG)
extern int argv_error_type;                   // kind after an error (ARGV_SHOW_SEE)
extern int argv_process_env_b;                // read "ARGV_<PROGRAM>" (1)
extern int argv_env_after_b;                  // its words after the command line (0)
extern int argv_last_toggle_b;                // a further "--" turns options on again (0)
extern const char *argv_version_string;       // text of "--version", or null
extern const char *argv_help_string;          // help text, or null (not displayed)
extern char **argv_argv;                      // argument vector of the last parse
extern int argv_argc;                         // its count

// Reads GLOBAL_ARGV (once per process), then parses as argv_process_no_env.
// Returns 0, or -1 on failure (only when not interactive or out of memory).
int argv_process(argv_t *args, int argc, char **argv);

// Parses argc words of argv (argv[0] the program path) against the table
// args (null: an empty table). Returns 0 or -1.
int argv_process_no_env(argv_t *args, int argc, char **argv);

// Prints the usage of the given kind for a table (null: an empty table).
// Returns 0, or -1 when GLOBAL_ARGV cannot be read for lack of memory.
int argv_usage(const argv_t *args, int which);

// 1 when the first entry with the letter short_arg was used in the last parse.
int argv_was_used(const argv_t *args, int short_arg);

// 1 when the first entry whose ar_long_arg is the pointer long_arg (compared
// by address) was used in the last parse.
int argv_long_was_used(const argv_t *args, const char *long_arg);

// 1 when the entry was used in the last parse.
int argv_entry_was_used(const argv_t *entry);

// Releases the strings and array storage the parse allocated into the
// table's variables (null: nothing).
void argv_cleanup(const argv_t *args);

// Writes the words of the last parse after the program path, separated by
// single spaces, into buf of buf_size bytes (always terminated). Returns 0.
int argv_copy_args(char *buf, int buf_size);

// Writes the text form of the entry's current value into buf of buf_size
// bytes (always terminated). Returns the length of the text.
int argv_value_string(const argv_t *entry, char *buf, int buf_size);

// Name of a type (low six bits of type); stores its element size and its
// description when the pointers are not null. "(unknown type)" otherwise.
const char *argv_type_info(unsigned int type, int *size_p, const char **desc_p);

// Cuts str in place at any character of tok and returns a malloc'ed array of
// the non-empty words, their count in *num_tok_p; null when there are none.
char **vectorize(char *str, const char *tok, int *num_tok_p);

// The library's splitter with the usual strsep semantics: returns the text
// from *string_p to the first character of delim, ends it there and moves
// *string_p past it (null after the last piece); null for a null cursor.
char *argv_strsep(char **string_p, const char *delim);
