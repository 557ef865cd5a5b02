// Argument library: parse of a program's argument words against a table of
// argv_t entries, usage and value displays, settings from GLOBAL_ARGV, extra
// words from "ARGV_<PROGRAM>" and from argument files.
//
// The parse is one pass over the words: each option word is matched against
// the table (linear in the table size), values are converted into the
// caller's variables, and entries waiting for their value are served from a
// first-in first-out queue by the next positional words. The rule checks
// (mandatory, alternatives, waiting values) run once at the end, so every
// error of one command line is reported before the process ends.

#include "argv/argv.hpp"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The library's own source file name, shown in its internal messages.
static const char *const ARGV_SOURCE = "argv.cpp";
static const char *const INTERNAL_ERROR = "internal argv error";
static const char *const USAGE_ERROR = "usage problem";
static const char *const LONG_PREFIX = "--";
static const char *const SHORT_PREFIX = "-";
static const char *const USAGE_ARG = "usage";

// Argument files may name each other; reading stops past this nesting.
static const int MAX_FILE_DEPTH = 64;

// Argument files hold words: one of more bytes than this, or holding a NUL
// byte (a binary file, a device such as /dev/zero), is refused instead of
// being read without end. 1 MiB is some hundred thousand words.
static const int MAX_FILE_BYTES = 1 << 20;

char argv_program[ARGV_PROGRAM_SIZE] = "Unknown";
int argv_interactive = 1;
FILE *argv_error_stream = stderr;
int argv_error_code = 1;
int argv_close_enable_b = 1;
int argv_multi_accept_b = 1;
int argv_usage_type = ARGV_SHOW_LONG;
int argv_error_type = ARGV_SHOW_SEE;
int argv_process_env_b = 1;
int argv_env_after_b = 0;
int argv_last_toggle_b = 0;
const char *argv_version_string = NULL;
const char *argv_help_string = NULL;
char **argv_argv = NULL;
int argv_argc = 0;

// One row of the type table.
struct argv_type_t {
  unsigned int at_value;  // type code
  const char *at_name;    // name shown by the displays
  int at_size;            // size in bytes of the stored type (array stride)
  const char *at_desc;    // description
};

static const argv_type_t argv_types[] = {
    {ARGV_TYPE_FLAG, "flag", sizeof(char), "if option used, set variable to 1"},
    {ARGV_TYPE_NEG_FLAG, "negative flag", sizeof(char), "if option used, set variable to 0"},
    {ARGV_TYPE_FLAG_ARG, "flag with arg", sizeof(char),
     "like boolean but with an argument, true/yes/1 sets var to 1"},
    {ARGV_TYPE_CHARACTER, "character", sizeof(char), "single character"},
    {ARGV_TYPE_STRING, "string", sizeof(char *), "multiple characters terminated with a '\\0'"},
    {ARGV_TYPE_SHORT_INT, "short integer", sizeof(int16_t), "decimal short-sized integer value"},
    {ARGV_TYPE_USHORT_INT, "unsigned short integer", sizeof(uint16_t),
     "decimal unsigned short-sized integer value"},
    {ARGV_TYPE_INTEGER, "integer", sizeof(int), "decimal integer value"},
    {ARGV_TYPE_UINTEGER, "unsigned integer", sizeof(unsigned int),
     "decimal unsigned integer value"},
    {ARGV_TYPE_LONG_INT, "long integer", sizeof(long), "decimal long-sized integer value"},
    {ARGV_TYPE_ULONG_INT, "unsigned long", sizeof(unsigned long),
     "decimal unsigned long-sized integer value"},
    {ARGV_TYPE_FLOATING, "floating point", sizeof(float), "real number with decimal point"},
    {ARGV_TYPE_DOUBLE_FLOATING, "double floating point", sizeof(double),
     "double precision real number with decimal point"},
    {ARGV_TYPE_BINARY, "binary", sizeof(int), "base 2 value with digits of 0 or 1"},
    {ARGV_TYPE_OCTAL, "octal", sizeof(int), "base 8 value with digits from 0-7"},
    {ARGV_TYPE_HEXADECIMAL, "hexadecimal", sizeof(int), "base 16 value with digits from 0-9, A-F"},
    {ARGV_TYPE_INCREMENT, "increment", sizeof(int), "increment variable each time option used"},
    {ARGV_TYPE_LONG_SIZE, "long size", sizeof(long),
     "size as long int + [bkmg] b=byte,k=kilo,m=meg,g=gig"},
    {ARGV_TYPE_ULONG_SIZE, "unsigned long size", sizeof(unsigned long),
     "size as unsigned long int + [bkmg] b=byte,k=kilo,m=meg,g=gig"},
    {ARGV_TYPE_INT_FLAG, "integer boolean", sizeof(int),
     "if option used, set integer variable to 1"},
    {ARGV_TYPE_INT_NEG_FLAG, "integer boolean", sizeof(int),
     "if option used, set integer variable to 0"},
    {ARGV_TYPE_INT_FLAG_ARG, "integer boolean", sizeof(int),
     "like boolean but with an argument, true/yes/1 sets integer var to 1"},
    {0, NULL, 0, NULL}};

// State of one parse, shared by the command line, the environment words and
// the argument files.
struct parse_state {
  bool ok;            // cleared by every error
  bool queue_failed;  // the queue could not grow
  argv_t **queue;     // entries waiting for a value; null slot: an argument file name
  int queue_n;        // slots queued
  int queue_served;   // slots served
  int queue_size;     // room of queue
  int file_depth;     // nesting of argument files being read
};

static argv_t empty_table[] = {{ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};

// ---------------------------------------------------------------------------
// Small predicates on entries

static bool is_end(const argv_t *e) { return e->ar_short_arg == ARGV_TABLE_END; }

static bool is_separator(const argv_t *e) {
  return e->ar_short_arg == ARGV_OR || e->ar_short_arg == ARGV_XOR;
}

// An entry with a real option letter (not 0 and not a special value).
static bool has_letter(const argv_t *e) {
  unsigned char c = static_cast<unsigned char>(e->ar_short_arg);
  return c != 0 && c < static_cast<unsigned char>(ARGV_XOR);
}

// An entry with a long name and no option letter.
static bool is_long_only(const argv_t *e) { return e->ar_short_arg == 0 && e->ar_long_arg != NULL; }

static bool is_used(const argv_t *e) { return (e->ar_type & ARGV_USED_BIT) != 0; }

static bool is_array(const argv_t *e) { return (e->ar_type & ARGV_ARRAY_BIT) != 0; }

static unsigned int type_code(unsigned int type) { return type & ARGV_TYPE_MASK; }

// The types that take no value from the command line.
static bool is_valueless(unsigned int type) {
  switch (type_code(type)) {
    case ARGV_TYPE_FLAG:
    case ARGV_TYPE_NEG_FLAG:
    case ARGV_TYPE_INCREMENT:
    case ARGV_TYPE_INT_FLAG:
    case ARGV_TYPE_INT_NEG_FLAG:
      return true;
    default:
      return false;
  }
}

static const argv_type_t *find_type(unsigned int type) {
  unsigned int code = type_code(type);
  for (const argv_type_t *t = argv_types; t->at_value != 0; t++)
    if (t->at_value == code) return t;
  return NULL;
}

// ---------------------------------------------------------------------------
// Messages and failures

static void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void report(const char *format, ...) {
  if (argv_error_stream == NULL) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(argv_error_stream, format, ap);
  va_end(ap);
}

// Ends the process with argv_error_code when interactive; returns otherwise.
static void end_if_interactive() {
  if (argv_interactive) {
    if (argv_error_stream != NULL) fflush(argv_error_stream);
    exit(argv_error_code);
  }
}

static void memory_error() {
  report("%s: memory error during argument processing\n", argv_program);
  end_if_interactive();
}

// Allocated copy of a text; null (after the message) when memory runs out.
static char *string_copy(const char *text) {
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (copy == NULL) {
    memory_error();
    return NULL;
  }
  memcpy(copy, text, n);
  return copy;
}

// The "       -x (--long)" line naming one entry in the rule messages.
static void print_member(const argv_t *e) {
  report("%*.*s%s%c", 7, 7, "", SHORT_PREFIX, e->ar_short_arg);
  if (e->ar_long_arg != NULL) report(" (%s%s)", LONG_PREFIX, e->ar_long_arg);
  report("\n");
}

static const char *plural(int n) { return n == 1 ? "" : "s"; }

// ---------------------------------------------------------------------------
// Conversion of texts into values

static bool truth(const char *text) { return text[0] != '\0' && strchr("tTyY1", text[0]); }

static const char *skip_space(const char *s) {
  while (isspace(static_cast<unsigned char>(*s))) s++;
  return s;
}

static int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Digits of the given base from the start of s, without sign; the sum is
// kept bit for bit in an unsigned int.
static int scan_base(const char *s, unsigned int base) {
  unsigned int value = 0;
  for (; static_cast<unsigned int>(digit_value(*s)) < base; s++)
    value = value * base + static_cast<unsigned int>(digit_value(*s));
  return static_cast<int>(value);
}

static int btoi(const char *s) { return scan_base(skip_space(s), 2); }
static int otoi(const char *s) { return scan_base(skip_space(s), 8); }
static int htoi(const char *s) {
  s = skip_space(s);
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  return scan_base(s, 16);
}

// Not empty and made only of the characters of a decimal number.
static bool is_number(const char *s) {
  return s[0] != '\0' && s[strspn(s, "0123456789+-.")] == '\0';
}

// The shift of a size suffix after the number: k 10, m 20, g 30, else 0.
static int size_shift(const char *text) {
  const char *s = text + strspn(text, " -+0123456789");
  switch (*s) {
    case 'k':
    case 'K':
      return 10;
    case 'm':
    case 'M':
      return 20;
    case 'g':
    case 'G':
      return 30;
    default:
      return 0;
  }
}

// Stores the text (null for a value-less use) into the variable at dest of
// the given type. False when a string copy fails.
static bool store_value(const char *text, void *dest, unsigned int type) {
  const char *t = text != NULL ? text : "";
  switch (type_code(type)) {
    case ARGV_TYPE_FLAG:
      *static_cast<char *>(dest) = text == NULL ? 1 : truth(t);
      break;
    case ARGV_TYPE_NEG_FLAG:
      *static_cast<char *>(dest) = text == NULL ? 0 : truth(t);
      break;
    case ARGV_TYPE_FLAG_ARG:
      *static_cast<char *>(dest) = truth(t);
      break;
    case ARGV_TYPE_CHARACTER:
      *static_cast<char *>(dest) = t[0];
      break;
    case ARGV_TYPE_STRING: {
      char *copy = string_copy(t);
      if (copy == NULL) return false;
      *static_cast<char **>(dest) = copy;
      break;
    }
    case ARGV_TYPE_SHORT_INT:
      *static_cast<int16_t *>(dest) = static_cast<int16_t>(atoi(t));
      break;
    case ARGV_TYPE_USHORT_INT:
      *static_cast<uint16_t *>(dest) = static_cast<uint16_t>(atoi(t));
      break;
    case ARGV_TYPE_INTEGER:
      *static_cast<int *>(dest) = atoi(t);
      break;
    case ARGV_TYPE_UINTEGER:
      *static_cast<unsigned int *>(dest) = static_cast<unsigned int>(atoi(t));
      break;
    case ARGV_TYPE_LONG_INT:
      *static_cast<long *>(dest) = atol(t);
      break;
    case ARGV_TYPE_ULONG_INT:
      *static_cast<unsigned long *>(dest) = static_cast<unsigned long>(atol(t));
      break;
    case ARGV_TYPE_FLOATING:
      sscanf(t, "%f", static_cast<float *>(dest));
      break;
    case ARGV_TYPE_DOUBLE_FLOATING:
      sscanf(t, "%lf", static_cast<double *>(dest));
      break;
    case ARGV_TYPE_BINARY:
      *static_cast<int *>(dest) = btoi(t);
      break;
    case ARGV_TYPE_OCTAL:
      *static_cast<int *>(dest) = otoi(t);
      break;
    case ARGV_TYPE_HEXADECIMAL:
      *static_cast<int *>(dest) = htoi(t);
      break;
    case ARGV_TYPE_INCREMENT: {
      int *v = static_cast<int *>(dest);
      *v = text == NULL ? static_cast<int>(static_cast<unsigned int>(*v) + 1u) : atoi(t);
      break;
    }
    case ARGV_TYPE_LONG_SIZE: {
      unsigned long v = static_cast<unsigned long>(atol(t));
      *static_cast<long *>(dest) = static_cast<long>(v << size_shift(t));
      break;
    }
    case ARGV_TYPE_ULONG_SIZE:
      *static_cast<unsigned long *>(dest) = static_cast<unsigned long>(atol(t)) << size_shift(t);
      break;
    case ARGV_TYPE_INT_FLAG:
      *static_cast<int *>(dest) = text == NULL ? 1 : truth(t);
      break;
    case ARGV_TYPE_INT_NEG_FLAG:
      *static_cast<int *>(dest) = text == NULL ? 0 : truth(t);
      break;
    case ARGV_TYPE_INT_FLAG_ARG:
      *static_cast<int *>(dest) = truth(t);
      break;
  }
  return true;
}

// Room for one more element in an array entry's storage: 10 at first, then
// 10 more each time value_count reaches a positive multiple of 10.
static bool grow_list(argv_list_t *list, int size) {
  if (list->value_count % 10 != 0) return true;
  void *values = realloc(list->values, static_cast<size_t>(list->value_count + 10) * size);
  if (values == NULL) return false;
  list->values = values;
  return true;
}

// Converts the text (null for a value-less use) into the entry's variable,
// or into a new element of an array entry. False on failure.
static bool string_to_value(const char *text, const argv_t *entry) {
  const argv_type_t *type = find_type(entry->ar_type);
  if (type == NULL) {
    report("%s: illegal variable type %d\n", ARGV_SOURCE, type_code(entry->ar_type));
    return false;
  }
  if (!is_array(entry)) return store_value(text, entry->ar_variable, entry->ar_type);

  argv_list_t *list = static_cast<argv_list_t *>(entry->ar_variable);
  if (!grow_list(list, type->at_size)) {
    memory_error();
    return false;
  }
  char *dest =
      static_cast<char *>(list->values) + static_cast<size_t>(list->value_count) * type->at_size;
  memset(dest, 0, type->at_size);
  if (!store_value(text, dest, entry->ar_type)) return false;
  list->value_count++;
  return true;
}

// ---------------------------------------------------------------------------
// Table checks

// Prints the message of a broken table; -1 after it (when not interactive).
static int table_error(const char *what) {
  report("%s: %s, %s\n", argv_program, INTERNAL_ERROR, what);
  end_if_interactive();
  return -1;
}

// Clears the used bits and the array counts, and refuses a table that breaks
// the rules of positional, array and separator entries. 0 or -1.
static int preprocess_array(argv_t *args) {
  bool after_pos_array = false;  // an ARGV_MAND or ARGV_MAYBE array was seen
  bool after_maybe = false;      // an ARGV_MAYBE was seen
  for (argv_t *e = args; !is_end(e); e++) {
    e->ar_type &= ~ARGV_USED_BIT;
    bool mand = e->ar_short_arg == ARGV_MAND, maybe = e->ar_short_arg == ARGV_MAYBE;
    if (mand && after_pos_array)
      return table_error("no ARGV_MAND's can follow a MAND or MAYBE array");
    if (mand && after_maybe) return table_error("no ARGV_MAND's can follow a ARGV_MAYBE");
    if (maybe && after_pos_array)
      return table_error("no ARGV_MAYBE's can follow a MAND or MAYBE array");
    if ((mand || maybe) && is_array(e)) after_pos_array = true;
    if (maybe) after_maybe = true;

    if (is_array(e)) {
      unsigned int code = type_code(e->ar_type);
      if (code == ARGV_TYPE_INCREMENT)
        return table_error("cannot have an array of incremental values");
      if (is_valueless(code)) return table_error("cannot have an array of boolean values");
      if (e->ar_variable != NULL) static_cast<argv_list_t *>(e->ar_variable)->value_count = 0;
    }
    if (e->ar_variable == NULL && !is_separator(e))
      return table_error("NULL variable specified in arg array");
    if (is_separator(e)) {
      if (e == args || is_end(e + 1))
        return table_error("ARGV_[X]OR entries cannot be at start or end of array");
      if (is_separator(e - 1))
        return table_error("two ARGV_[X]OR entries cannot be next to each other");
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Rule checks

// The first used alternative of the entry at index idx: walking back and
// then forward two entries at a time across separators. Null when none.
static const argv_t *used_alternative(const argv_t *args, int idx) {
  for (int j = idx; j >= 2 && is_separator(&args[j - 1]);) {
    j -= 2;
    if (is_used(&args[j])) return &args[j];
  }
  for (int j = idx; !is_end(&args[j + 1]) && is_separator(&args[j + 1]) && !is_end(&args[j + 2]);) {
    j += 2;
    if (is_used(&args[j])) return &args[j];
  }
  return NULL;
}

// False (after the message) when an alternative of the entry was used.
static bool check_or(const argv_t *args, const argv_t *entry) {
  const argv_t *other = used_alternative(args, static_cast<int>(entry - args));
  if (other == NULL) return true;
  report("%s: %s, specify only one of the following:\n", argv_program, USAGE_ERROR);
  print_member(other);
  print_member(entry);
  return false;
}

// False (after the message) when an ARGV_XOR group has no used member; only
// the first such group is reported.
static bool check_xor(const argv_t *args) {
  for (const argv_t *start = args; !is_end(start); start++) {
    if (is_separator(start)) continue;
    // start begins a chain of members joined by separators
    bool exclusive = false, any_used = is_used(start);
    const argv_t *last = start;
    while (!is_end(last + 1) && is_separator(last + 1) && !is_end(last + 2)) {
      if ((last + 1)->ar_short_arg == ARGV_XOR) exclusive = true;
      last += 2;
      any_used = any_used || is_used(last);
    }
    if (exclusive && !any_used) {
      report("%s: %s, must specify one of:\n", argv_program, USAGE_ERROR);
      for (const argv_t *m = start; m <= last; m += 2) print_member(m);
      return false;
    }
    start = last;
  }
  return true;
}

// False (after the messages) when a mandatory option or ARGV_MAND entry was
// not given.
static bool check_mand(const argv_t *args) {
  int flags = 0, positional = 0;
  for (const argv_t *e = args; !is_end(e); e++) {
    if (is_used(e)) continue;
    if (e->ar_type & ARGV_MANDATORY_BIT) {
      if (flags++ == 0)
        report("%s: %s, these mandatory flags must be specified:\n", argv_program, USAGE_ERROR);
      print_member(e);
    }
    if (e->ar_short_arg == ARGV_MAND) positional++;
  }
  if (positional > 0)
    report("%s: %s, %d more mandatory argument%s must be specified\n", argv_program, USAGE_ERROR,
           positional, plural(positional));
  return flags == 0 && positional == 0;
}

// False (after the message) when entries still wait for their value.
static bool check_opt(const parse_state *st) {
  int n = st->queue_n - st->queue_served;
  if (n <= 0) return true;
  report("%s: %s, %d more option-argument%s must be specified\n", argv_program, USAGE_ERROR, n,
         plural(n));
  return false;
}

// ---------------------------------------------------------------------------
// The queue of entries waiting for their value

static void enqueue(parse_state *st, argv_t *entry) {
  if (st->queue_n == st->queue_size) {
    int size = st->queue_size + 10;
    argv_t **queue = static_cast<argv_t **>(realloc(st->queue, size * sizeof(argv_t *)));
    if (queue == NULL) {
      // Said at once: the words after it would otherwise be taken for
      // unwanted arguments, and the parse fail with a misleading report.
      memory_error();
      st->queue_failed = true;
      st->ok = false;
      return;
    }
    st->queue = queue;
    st->queue_size = size;
  }
  st->queue[st->queue_n++] = entry;
}

static bool queue_waiting(const parse_state *st) { return st->queue_served < st->queue_n; }

// ---------------------------------------------------------------------------
// The parse of words

static void do_list(argv_t *args, parse_state *st, char **words, int count);
static void file_args(const char *path, argv_t *args, parse_state *st);
static void do_usage(const argv_t *args, int kind);
static void display_variables(const argv_t *args);

// Applies a matched entry, with the value after "=" when there is one.
static void do_arg(argv_t *args, argv_t *entry, const char *value, parse_state *st) {
  if (!argv_multi_accept_b && is_used(entry) && !is_array(entry) &&
      type_code(entry->ar_type) != ARGV_TYPE_INCREMENT) {
    report("%s: %s, you've already specified the '%c' argument\n", argv_program, USAGE_ERROR,
           entry->ar_short_arg);
    st->ok = false;
  }
  entry->ar_type |= ARGV_USED_BIT;
  if (!check_or(args, entry)) st->ok = false;
  if (argv_close_enable_b && value != NULL) {
    if (!string_to_value(value, entry)) st->ok = false;
  } else if (is_valueless(entry->ar_type)) {
    if (!string_to_value(NULL, entry)) st->ok = false;
  } else {
    enqueue(st, entry);
  }
}

// Cuts a word at its first "=" when that is enabled; the value or null.
static char *cut_value(char *word) {
  if (!argv_close_enable_b) return NULL;
  char *eq = strchr(word, '=');
  if (eq == NULL) return NULL;
  *eq = '\0';
  return eq + 1;
}

// Prints an informational display and ends the process with status 0; does
// nothing when not interactive.
static void informational(const argv_t *args, int kind, bool display) {
  if (!argv_interactive) return;
  if (display) {
    if (argv_error_stream != NULL) display_variables(args);
  } else {
    do_usage(args, kind);
  }
  if (argv_error_stream != NULL) fflush(argv_error_stream);
  exit(0);
}

static void show_version() {
  if (!argv_interactive) return;
  if (argv_version_string != NULL)
    report("%s: %s\n", argv_program, argv_version_string);
  else
    report("%s: no version information is available.\n", argv_program);
  if (argv_error_stream != NULL) fflush(argv_error_stream);
  exit(0);
}

// The built-in long options, tried after the table in this order.
enum builtin_option {
  BUILTIN_FILE,
  BUILTIN_USAGE,
  BUILTIN_HELP,
  BUILTIN_USAGE_SHORT,
  BUILTIN_USAGE_LONG,
  BUILTIN_USAGE_ALL,
  BUILTIN_VERSION,
  BUILTIN_DISPLAY,
  BUILTIN_NONE
};
static const char *const builtin_names[] = {"argv-file",  "usage",     "help",    "usage-short",
                                            "usage-long", "usage-all", "version", "argv-display"};

static bool abbreviates(const char *name, const char *full) {
  return strncmp(full, name, strlen(name)) == 0;
}

static void do_builtin(argv_t *args, const char *word, const char *name, const char *value,
                       parse_state *st) {
  int b = 0;
  while (b < BUILTIN_NONE && !abbreviates(name, builtin_names[b])) b++;
  switch (b) {
    case BUILTIN_FILE:
      if (value != NULL)
        file_args(value, args, st);
      else
        enqueue(st, NULL);
      break;
    case BUILTIN_USAGE:
    case BUILTIN_HELP:
      informational(args, argv_usage_type, false);
      break;
    case BUILTIN_USAGE_SHORT:
      informational(args, ARGV_SHOW_SHORT, false);
      break;
    case BUILTIN_USAGE_LONG:
      informational(args, ARGV_SHOW_LONG, false);
      break;
    case BUILTIN_USAGE_ALL:
      informational(args, ARGV_SHOW_ALL, false);
      break;
    case BUILTIN_VERSION:
      show_version();
      break;
    case BUILTIN_DISPLAY:
      informational(args, 0, true);
      break;
    default:
      report("%s: %s, unknown long option '%s'.\n", argv_program, USAGE_ERROR, word);
      st->ok = false;
  }
}

// A word beginning with "--": a table entry whose long name it abbreviates,
// else a built-in long option.
static void do_long(argv_t *args, char *word, parse_state *st) {
  const char *value = cut_value(word);
  const char *name = word + 2;
  if (*name == '\0') {
    report("%s: %s, empty long-option prefix '%s'\n", argv_program, USAGE_ERROR, word);
    st->ok = false;
    return;
  }
  argv_t *match = NULL;
  for (argv_t *e = args; !is_end(e); e++) {
    if (is_separator(e) || e->ar_long_arg == NULL || !abbreviates(name, e->ar_long_arg)) continue;
    if (match != NULL) {
      report("%s: %s, '%s' might be '%s' or '%s'\n", argv_program, USAGE_ERROR, word,
             e->ar_long_arg, match->ar_long_arg);
      st->ok = false;
      return;
    }
    match = e;
  }
  if (match != NULL)
    do_arg(args, match, value, st);
  else
    do_builtin(args, word, name, value, st);
}

static argv_t *find_letter(argv_t *args, char letter) {
  for (argv_t *e = args; !is_end(e); e++)
    if (has_letter(e) && e->ar_short_arg == letter) return e;
  return NULL;
}

// A number word such as -5 given to the oldest waiting numeric entry.
static bool take_number(char *word, parse_state *st) {
  if (!is_number(word) || !queue_waiting(st)) return false;
  argv_t *entry = st->queue[st->queue_served];
  if (entry == NULL) return false;
  switch (type_code(entry->ar_type)) {
    case ARGV_TYPE_SHORT_INT:
    case ARGV_TYPE_INTEGER:
    case ARGV_TYPE_LONG_INT:
    case ARGV_TYPE_FLOATING:
    case ARGV_TYPE_DOUBLE_FLOATING:
      break;
    default:
      return false;
  }
  st->queue_served++;
  if (!string_to_value(word, entry)) st->ok = false;
  return true;
}

// A word beginning with "-": every character after it is an option letter.
static void do_short(argv_t *args, char *word, parse_state *st) {
  const char *value = cut_value(word);
  if (word[1] == '\0') {
    report("%s: %s, empty short-option prefix '%s'\n", argv_program, USAGE_ERROR, word);
    st->ok = false;
    return;
  }
  for (const char *p = word + 1; *p != '\0'; p++) {
    argv_t *entry = find_letter(args, *p);
    if (entry != NULL) {
      do_arg(args, entry, value, st);
    } else if (*p == '?') {
      informational(args, argv_usage_type, false);
    } else if (p == word + 1 && take_number(word, st)) {
      return;
    } else {
      report("%s: %s, unknown short option '%s%c'.\n", argv_program, USAGE_ERROR, SHORT_PREFIX, *p);
      st->ok = false;
    }
  }
}

// The first positional entry of the given kind that can still take a word.
static argv_t *free_positional(argv_t *args, char kind) {
  for (argv_t *e = args; !is_end(e); e++)
    if (e->ar_short_arg == kind && (!is_used(e) || is_array(e))) return e;
  return NULL;
}

// A word that is no option: the value of the oldest waiting entry, else the
// next positional entry's. False when nothing wants it.
static bool do_positional(argv_t *args, char *word, parse_state *st) {
  if (!is_end(args) && queue_waiting(st)) {
    argv_t *entry = st->queue[st->queue_served++];
    if (entry == NULL)
      file_args(word, args, st);
    else if (!string_to_value(word, entry))
      st->ok = false;
    return true;
  }
  argv_t *entry = free_positional(args, ARGV_MAND);
  if (entry == NULL) entry = free_positional(args, ARGV_MAYBE);
  if (entry == NULL) return false;
  if (!string_to_value(word, entry)) st->ok = false;
  entry->ar_type |= ARGV_USED_BIT;
  return true;
}

// Parses a list of words; "--" stops option processing within this list.
static void do_list(argv_t *args, parse_state *st, char **words, int count) {
  bool stop = false;
  int unwanted = 0;
  for (int i = 0; i < count; i++) {
    char *word = words[i];
    if (word == NULL) continue;
    if (strcmp(word, LONG_PREFIX) == 0) {
      if (!stop) {
        stop = true;
        continue;
      }
      if (argv_last_toggle_b) {
        stop = false;
        continue;
      }
    } else if (!stop && strncmp(word, LONG_PREFIX, 2) == 0) {
      do_long(args, word, st);
      continue;
    } else if (!stop && word[0] == '-') {
      do_short(args, word, st);
      continue;
    }
    if (!do_positional(args, word, st)) {
      unwanted++;
      st->ok = false;
    }
  }
  if (unwanted > 0)
    report("%s: %s, %d unwanted additional argument%s\n", argv_program, USAGE_ERROR, unwanted,
           plural(unwanted));
}

// ---------------------------------------------------------------------------
// Entry points of the parse

static int process_env();
static int do_env_args(argv_t *args, parse_state *st);

// argv_program: the first word after its last "/", at most 256 characters.
static void set_program(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *name = slash != NULL ? slash + 1 : path;
  strncpy(argv_program, name, ARGV_PROGRAM_SIZE - 1);
  argv_program[ARGV_PROGRAM_SIZE - 1] = '\0';
}

// Parses the command line, with the per-program words before or after it,
// and runs the checks. 0 when every check passed, 1 after user errors, -1
// when the parse stopped without a usage display (broken table, no memory).
static int parse_all(argv_t *args, int argc, char **argv, parse_state *st) {
  if (preprocess_array(args) != 0) return -1;
  if (argv_process_env_b && !argv_env_after_b && do_env_args(args, st) != 0) return -1;
  if (argc > 1) do_list(args, st, argv + 1, argc - 1);
  if (argv_process_env_b && argv_env_after_b && do_env_args(args, st) != 0) return -1;
  if (!check_mand(args)) st->ok = false;
  if (!check_opt(st)) st->ok = false;
  if (!check_xor(args)) st->ok = false;
  if (st->queue_failed) return -1;
  return st->ok ? 0 : 1;
}

int argv_process_no_env(argv_t *args, int argc, char **argv) {
  if (args == NULL) args = empty_table;
  if (argc < 0 || argv == NULL) {
    if (argc < 0)
      report("%s: %s, argc argument to argv_process is %d\n", ARGV_SOURCE, INTERNAL_ERROR, argc);
    else
      report("%s: %s, argv argument to argv_process is NULL\n", ARGV_SOURCE, INTERNAL_ERROR);
    end_if_interactive();
    return -1;
  }
  argv_argv = argv;
  argv_argc = argc;
  if (argc > 0 && argv[0] != NULL) set_program(argv[0]);

  parse_state st = {true, false, NULL, 0, 0, 0, 0};
  int result = parse_all(args, argc, argv, &st);
  free(st.queue);
  if (result == 1) {
    if (argv_error_stream != NULL) do_usage(args, argv_error_type);
    end_if_interactive();
  }
  return result == 0 ? 0 : -1;
}

int argv_process(argv_t *args, int argc, char **argv) {
  if (process_env() != 0) return -1;
  return argv_process_no_env(args, argc, argv) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Environment settings and argument files

// One accepted value of a GLOBAL_ARGV setting and what it stores.
struct env_choice {
  const char *word;  // the value after "name="
  int first;         // stored into the setting's first global
  int second;        // stored into its second global, when it has one
};

// One GLOBAL_ARGV setting.
struct env_setting {
  const char *name;           // "name=" beginning the item
  int *first;                 // global changed
  int *second;                // second global changed, or null
  const env_choice *choices;  // accepted values, ended by a null word
};

static const env_choice switch_choices[] = {{"disable", 0, 0}, {"off", 0, 0},    {"no", 0, 0},
                                            {"0", 0, 0},       {"enable", 1, 0}, {"on", 1, 0},
                                            {"yes", 1, 0},     {"1", 1, 0},      {NULL, 0, 0}};
static const env_choice env_choices[] = {
    {"none", 0, 0}, {"before", 1, 0}, {"after", 1, 1}, {NULL, 0, 0}};
static const env_choice error_choices[] = {{"none", ARGV_SHOW_NONE, 0},
                                           {"see", ARGV_SHOW_SEE, 0},
                                           {"short", ARGV_SHOW_SHORT, 0},
                                           {"shortrem", ARGV_SHOW_SHORT_REMARK, 0},
                                           {"long", ARGV_SHOW_LONG, 0},
                                           {"all", ARGV_SHOW_ALL, 0},
                                           {NULL, 0, 0}};
static const env_choice multi_choices[] = {{"reject", 0, 0}, {"accept", 1, 0}, {NULL, 0, 0}};
static const env_choice usage_choices[] = {{"short", ARGV_SHOW_SHORT, 0},
                                           {"shortrem", ARGV_SHOW_SHORT_REMARK, 0},
                                           {"long", ARGV_SHOW_LONG, 0},
                                           {"all", ARGV_SHOW_ALL, 0},
                                           {NULL, 0, 0}};
static const env_setting env_settings[] = {
    {"close=", &argv_close_enable_b, NULL, switch_choices},
    {"lasttog=", &argv_last_toggle_b, NULL, switch_choices},
    {"env=", &argv_process_env_b, &argv_env_after_b, env_choices},
    {"error=", &argv_error_type, NULL, error_choices},
    {"multi=", &argv_multi_accept_b, NULL, multi_choices},
    {"usage=", &argv_usage_type, NULL, usage_choices},
    {NULL, NULL, NULL, NULL}};

static const char *const GLOBAL_VAR = "GLOBAL_ARGV";

// Applies one "name=value" item of GLOBAL_ARGV; reports what it refuses.
static void apply_setting(const char *item) {
  for (const env_setting *s = env_settings; s->name != NULL; s++) {
    size_t n = strlen(s->name);
    if (strncmp(item, s->name, n) != 0) continue;
    const char *value = item + n;
    for (const env_choice *c = s->choices; c->word != NULL; c++) {
      if (strcmp(value, c->word) != 0) continue;
      *s->first = c->first;
      if (s->second != NULL) *s->second = c->second;
      return;
    }
    report("%s: illegal env variable '%s' '%s' argument '%s'\n", ARGV_SOURCE, GLOBAL_VAR, s->name,
           value);
    return;
  }
  report("%s: illegal env variable '%s' setting '%s'\n", ARGV_SOURCE, GLOBAL_VAR, item);
}

// Reads GLOBAL_ARGV on the first call of the process. -1 when its copy
// cannot be allocated, else 0.
static int process_env() {
  static bool done = false;
  if (done) return 0;
  done = true;
  const char *env = getenv(GLOBAL_VAR);
  if (env == NULL) return 0;
  char *copy = string_copy(env);
  if (copy == NULL) return -1;
  char *cursor = copy;
  for (char *item; (item = argv_strsep(&cursor, " \t,:")) != NULL;)
    if (*item != '\0') apply_setting(item);
  free(copy);
  return 0;
}

// Parses the words of "ARGV_<PROGRAM>" as a list of their own. -1 when the
// value cannot be copied, else 0.
static int do_env_args(argv_t *args, parse_state *st) {
  char name[1024];
  snprintf(name, sizeof name, "ARGV_%s", argv_program);
  for (char *c = name; *c != '\0'; c++)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  const char *env = getenv(name);
  if (env == NULL) return 0;
  char *copy = string_copy(env);
  if (copy == NULL) return -1;
  int count = 0;
  char **words = vectorize(copy, " \t", &count);
  int result = words == NULL && count > 0 ? -1 : 0;
  if (words != NULL) do_list(args, st, words, count);
  free(words);
  free(copy);
  return result;
}

// How reading an argument file ended.
enum FileRead { FILE_READ, FILE_NO_MEMORY, FILE_TOO_LONG, FILE_NUL_BYTE };

// The whole text of an argument file into *text_p (malloc'ed, not terminated)
// and its length, read no further than one byte past the bound, and only up
// to the first NUL byte.
static FileRead read_text(FILE *file, char **text_p, size_t *size_p) {
  char chunk[4096];
  size_t size = 0, n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (memchr(chunk, '\0', n) != NULL) return FILE_NUL_BYTE;
    if (size + n > size_t(MAX_FILE_BYTES)) return FILE_TOO_LONG;
    char *text = static_cast<char *>(realloc(*text_p, size + n));
    if (text == NULL) return FILE_NO_MEMORY;
    memcpy(text + size, chunk, n);
    *text_p = text;
    size += n;
  }
  *size_p = size;
  return FILE_READ;
}

// Appends a private copy of the n characters at start to the words, whose
// array grows by 10. False when memory runs out.
static bool add_word(char ***words_p, int *count_p, const char *start, size_t n) {
  if (*count_p % 10 == 0) {
    size_t size = static_cast<size_t>(*count_p + 10) * sizeof(char *);
    char **words = static_cast<char **>(realloc(*words_p, size));
    if (words == NULL) return false;
    *words_p = words;
  }
  char *copy = static_cast<char *>(malloc(n + 1));
  if (copy == NULL) return false;
  memcpy(copy, start, n);
  copy[n] = '\0';
  (*words_p)[(*count_p)++] = copy;
  return true;
}

// The words of an argument file: one per line, empty lines skipped, a line of
// more than 1023 characters cut into pieces of 1023 (as a line buffer of 1024
// bytes reads it).
static FileRead read_words(FILE *file, char ***words_p, int *count_p) {
  const size_t piece = 1023;
  char *text = NULL;
  size_t size = 0;
  FileRead result = read_text(file, &text, &size);
  for (size_t at = 0; result == FILE_READ && at < size;) {
    const char *end = static_cast<const char *>(memchr(text + at, '\n', size - at));
    const size_t line_end = end != NULL ? size_t(end - text) : size;
    for (size_t p = at; result == FILE_READ && p < line_end; p += piece) {
      const size_t n = line_end - p < piece ? line_end - p : piece;
      if (!add_word(words_p, count_p, text + p, n)) result = FILE_NO_MEMORY;
    }
    at = line_end + 1;
  }
  free(text);
  return result;
}

// Reads an argument file ("-": standard input) and parses its words as a
// list of their own, in the middle of the words that named it.
static void file_args(const char *path, argv_t *args, parse_state *st) {
  if (st->file_depth >= MAX_FILE_DEPTH) {
    st->ok = false;
    report("%s: argument files nested deeper than %d levels at: %s\n", argv_program, MAX_FILE_DEPTH,
           path);
    end_if_interactive();
    return;
  }
  bool is_stdin = strcmp(path, "-") == 0;
  FILE *file = is_stdin ? stdin : fopen(path, "r");
  if (file == NULL) {
    st->ok = false;
    report("%s: could not load command-line arguments from: %s\n", argv_program, path);
    end_if_interactive();
    return;
  }
  char **words = NULL;
  int count = 0;
  FileRead read = read_words(file, &words, &count);
  if (!is_stdin) fclose(file);
  if (read == FILE_READ) {
    st->file_depth++;
    do_list(args, st, words, count);
    st->file_depth--;
  }
  for (int i = 0; i < count; i++) free(words[i]);
  free(words);
  if (read == FILE_READ) return;
  st->ok = false;
  if (read == FILE_NO_MEMORY) {
    memory_error();
    return;
  }
  if (read == FILE_TOO_LONG)
    report("%s: argument file %s holds more than %d bytes\n", argv_program, path, MAX_FILE_BYTES);
  else
    report("%s: argument file %s holds a NUL byte\n", argv_program, path);
  end_if_interactive();
}

char *argv_strsep(char **string_p, const char *delim) {
  if (string_p == NULL || *string_p == NULL) return NULL;
  char *start = *string_p;
  char *end = strpbrk(start, delim);
  if (end != NULL) {
    *end = '\0';
    *string_p = end + 1;
  } else {
    *string_p = NULL;
  }
  return start;
}

char **vectorize(char *str, const char *tok, int *num_tok_p) {
  *num_tok_p = 0;
  if (str == NULL) return NULL;
  int count = 0;
  for (const char *s = str + strspn(str, tok); *s != '\0'; s += strspn(s, tok)) {
    count++;
    s += strcspn(s, tok);
  }
  *num_tok_p = count;
  if (count == 0) return NULL;
  char **words = static_cast<char **>(malloc(count * sizeof(char *)));
  if (words == NULL) return NULL;
  char *s = str + strspn(str, tok);
  for (int i = 0; i < count; i++) {
    words[i] = s;
    s += strcspn(s, tok);
    if (*s != '\0') *s++ = '\0';
    s += strspn(s, tok);
  }
  return words;
}

// ---------------------------------------------------------------------------
// Queries and clean-up after the parse

int argv_was_used(const argv_t *args, int short_arg) {
  if (args == NULL) return 0;
  for (const argv_t *e = args; !is_end(e); e++)
    if (e->ar_short_arg == static_cast<char>(short_arg)) return is_used(e) ? 1 : 0;
  return 0;
}

int argv_long_was_used(const argv_t *args, const char *long_arg) {
  if (args == NULL || long_arg == NULL) return 0;
  for (const argv_t *e = args; !is_end(e); e++)
    if (e->ar_long_arg == long_arg) return is_used(e) ? 1 : 0;
  return 0;
}

int argv_entry_was_used(const argv_t *entry) { return entry != NULL && is_used(entry) ? 1 : 0; }

void argv_cleanup(const argv_t *args) {
  if (args == NULL) return;
  for (const argv_t *e = args; !is_end(e); e++) {
    if (e->ar_variable == NULL || is_separator(e)) continue;
    bool string = type_code(e->ar_type) == ARGV_TYPE_STRING;
    if (is_array(e)) {
      argv_list_t *list = static_cast<argv_list_t *>(e->ar_variable);
      if (string)
        for (int i = 0; i < list->value_count; i++) free(static_cast<char **>(list->values)[i]);
      free(list->values);
      list->values = NULL;
      list->value_count = 0;
    } else if (string && is_used(e)) {
      free(*static_cast<char **>(e->ar_variable));
    }
  }
}

int argv_copy_args(char *buf, int buf_size) {
  if (buf_size <= 0) return 0;
  int pos = 0;
  if (argv_argv != NULL && buf_size > 1) {
    for (int i = 1; i < argv_argc && pos < buf_size - 1; i++) {
      if (i > 1) buf[pos++] = ' ';
      for (const char *s = argv_argv[i]; s != NULL && *s != '\0' && pos < buf_size - 1; s++)
        buf[pos++] = *s;
    }
  }
  buf[pos] = '\0';
  return 0;
}

// ---------------------------------------------------------------------------
// Displays: usage kinds, option cells, values

static const int LINE_LIMIT = 79;        // short usage wraps, comments are cut here
static const int CONTINUE_INDENT = 7;    // short usage continuation, remark and see lines
static const int LONG_INDENT = 2;        // every long-usage line
static const int LABEL_LIMIT = 19;       // label inside a bracketed option cell
static const int LONG_COLUMN = 20;       // long name (long usage), type name (display)
static const int LONG_LIMIT = 42;        // long name, counted from its dashes
static const int LONG_LABEL_LIMIT = 44;  // label of a long-only entry, type name
static const int COMMENT_COLUMN = 45;    // comment (long usage), values (display)
static const int VALUE_BUFFER = 256;     // text of one value

// Prints text cut to the room up to limit from column *col; advances *col.
static void put_cut(FILE *f, const char *text, int limit, int *col) {
  int room = limit - *col;
  if (room <= 0) return;
  int n = static_cast<int>(strnlen(text, room));
  fwrite(text, 1, n, f);
  *col += n;
}

// Prints text whole; advances *col.
static void put_text(FILE *f, const char *text, int *col) {
  fputs(text, f);
  *col += static_cast<int>(strlen(text));
}

// Spaces up to column target.
static void pad_to(FILE *f, int target, int *col) {
  for (; *col < target; (*col)++) fputc(' ', f);
}

// "--" and a long name cut to the room up to 42 counted from the dashes.
static void put_long_name(FILE *f, const char *name, int *col) {
  fputs(LONG_PREFIX, f);
  put_cut(f, name, LONG_LIMIT, col);
  *col += 2;
}

static bool takes_yes_no(const argv_t *e) {
  unsigned int code = type_code(e->ar_type);
  return code == ARGV_TYPE_FLAG_ARG || code == ARGV_TYPE_INT_FLAG_ARG;
}

// The label of a value-taking entry in the short usage.
static const char *short_label(const argv_t *e) {
  if (e->ar_var_label != NULL) return e->ar_var_label;
  return takes_yes_no(e) ? "yes|no" : "??";
}

// The label of an option cell: "yes|no" for the flags with an argument,
// else the entry's label (or "??") cut to the room up to limit.
static void display_arg(FILE *f, const argv_t *e, int limit, int *col) {
  if (takes_yes_no(e)) {
    put_text(f, "yes|no", col);
  } else if (!is_valueless(e->ar_type)) {
    put_cut(f, e->ar_var_label != NULL ? e->ar_var_label : "??", limit, col);
  }
}

// "[-x label]", or "[label]" for an ARGV_MAYBE entry.
static void display_option(FILE *f, const argv_t *e, int *col) {
  put_text(f, "[", col);
  if (e->ar_short_arg != ARGV_MAYBE) {
    fprintf(f, "%s%c", SHORT_PREFIX, e->ar_short_arg);
    *col += 2;
    if (!is_valueless(e->ar_type)) put_text(f, " ", col);
  }
  display_arg(f, e, LABEL_LIMIT, col);
  put_text(f, "]", col);
}

// A newline and the continuation indent.
static void wrap_line(FILE *f, int *col) {
  fprintf(f, "\n%*.*s", CONTINUE_INDENT, CONTINUE_INDENT, "");
  *col = CONTINUE_INDENT;
}

// Prints a piece whose first character is a separating space, wrapping the
// line first (and dropping that space) when it would pass the limit.
static void put_piece(FILE *f, const char *piece, int limit, int *col) {
  int width = static_cast<int>(strlen(piece));
  if (*col + width > limit) {
    wrap_line(f, col);
    piece++;
  }
  put_text(f, piece, col);
}

// Short usage, pass one: the value-less option letters in one bracket group.
static void usage_short_flags(FILE *f, const argv_t *args, int *col) {
  bool open = false;
  for (const argv_t *e = args; !is_end(e); e++) {
    if (!has_letter(e) || !is_valueless(e->ar_type)) continue;
    if (!open) {
      put_piece(f, " [-", LINE_LIMIT - 2, col);
      open = true;
    }
    if (*col + 1 > LINE_LIMIT - 1) {
      fputs("]", f);
      wrap_line(f, col);
      put_text(f, "[-", col);
    }
    fputc(e->ar_short_arg, f);
    (*col)++;
  }
  if (open) put_text(f, "]", col);
}

// Short usage, pass two: the entries that take a value.
static void usage_short_values(FILE *f, const argv_t *args, int *col) {
  for (const argv_t *e = args; !is_end(e); e++) {
    if (is_separator(e) || is_valueless(e->ar_type)) continue;
    const char *label = short_label(e);
    char piece[16];
    if (e->ar_short_arg == ARGV_MAND) {
      snprintf(piece, sizeof piece, " ");
    } else if (e->ar_short_arg == ARGV_MAYBE) {
      snprintf(piece, sizeof piece, " [");
    } else if (has_letter(e)) {
      snprintf(piece, sizeof piece, " [-%c", e->ar_short_arg);
      put_piece(f, piece, LINE_LIMIT, col);
      snprintf(piece, sizeof piece, " ");
    } else {
      continue;  // long name only
    }
    const char *close = e->ar_short_arg == ARGV_MAND ? "" : "]";
    int width = static_cast<int>(strlen(piece) + strlen(label) + strlen(close));
    if (*col + width > LINE_LIMIT) {
      wrap_line(f, col);
      fprintf(f, "%s%s%s", piece + 1, label, close);
      *col += width - 1;
    } else {
      fprintf(f, "%s%s%s", piece, label, close);
      *col += width;
    }
  }
}

static void usage_short(FILE *f, const argv_t *args) {
  int col = 0;
  put_text(f, "Usage: ", &col);
  put_text(f, argv_program, &col);
  usage_short_flags(f, args, &col);
  usage_short_values(f, args, &col);
  fputc('\n', f);
}

static void usage_long(FILE *f, const argv_t *args) {
  fprintf(f, "Usage: %s\n", argv_program);
  for (const argv_t *e = args; !is_end(e); e++) {
    if (is_separator(e)) continue;
    bool long_only = is_long_only(e);
    int col = 0;
    pad_to(f, LONG_INDENT, &col);
    if (long_only) {
      put_text(f, "[", &col);
    } else {
      if (e->ar_short_arg == ARGV_MAND)
        display_arg(f, e, COMMENT_COLUMN, &col);
      else
        display_option(f, e, &col);
      pad_to(f, LONG_COLUMN, &col);
    }
    if (e->ar_long_arg != NULL) {
      if (has_letter(e)) put_text(f, "or ", &col);
      put_long_name(f, e->ar_long_arg, &col);
    }
    if (long_only) {
      if (!is_valueless(e->ar_type)) put_text(f, " ", &col);
      display_arg(f, e, LONG_LABEL_LIMIT, &col);
      put_text(f, "]", &col);
    }
    if (e->ar_comment != NULL) {
      pad_to(f, COMMENT_COLUMN, &col);
      put_cut(f, e->ar_comment, LINE_LIMIT, &col);
    }
    fputc('\n', f);
  }
}

// The seven lines that close the "all" usage.
static void usage_all_lines(FILE *f) {
  static const char *const lines[][2] = {
      {"%*.*sUse '%s%s' for default usage information.\n", "usage"},
      {"%*.*sUse '%s%s' for short usage information.\n", "usage-short"},
      {"%*.*sUse '%s%s' for long usage information.\n", "usage-long"},
      {"%*.*sUse '%s%s' for all usage information.\n", "usage-all"},
      {"%*.*sUse '%s%s' to display the help message.\n", "help"},
      {"%*.*sUse '%s%s' to display the version message.\n", "version"},
      {"%*.*sUse '%s%s' to display the options and their values.\n", "argv-display"}};
  fputc('\n', f);
  for (const auto &line : lines) {
    fprintf(f, line[0], LONG_INDENT, LONG_INDENT, "", LONG_PREFIX, line[1]);
  }
}

// Prints the usage of a kind; kinds without a display print nothing.
static void do_usage(const argv_t *args, int kind) {
  FILE *f = argv_error_stream;
  if (f == NULL) return;
  switch (kind) {
    case ARGV_SHOW_SHORT:
    case ARGV_SHOW_SHORT_REMARK:
      usage_short(f, args);
      if (kind == ARGV_SHOW_SHORT_REMARK)
        fprintf(f, "%*.*sUse the '%s%s' argument for more assistance.\n", CONTINUE_INDENT,
                CONTINUE_INDENT, "", LONG_PREFIX, USAGE_ARG);
      break;
    case ARGV_SHOW_LONG:
    case ARGV_SHOW_ALL:
      usage_long(f, args);
      if (kind == ARGV_SHOW_ALL) usage_all_lines(f);
      break;
    case ARGV_SHOW_SEE:
      fprintf(f, "%*.*sUse the '%s%s' argument for assistance.\n", CONTINUE_INDENT, CONTINUE_INDENT,
              "", LONG_PREFIX, USAGE_ARG);
      break;
    default:
      break;
  }
}

int argv_usage(const argv_t *args, int which) {
  if (process_env() != 0) return -1;
  if (args == NULL) args = empty_table;
  if (which != ARGV_SHOW_SHORT && which != ARGV_SHOW_LONG && which != ARGV_SHOW_ALL)
    which = argv_usage_type;
  do_usage(args, which);
  return 0;
}

// Writes src (count characters, or up to its terminator when count < 0)
// into buf with escapes; a piece that does not fit ends the text. Returns
// the length written.
static int expand_buf(const char *src, int count, char *buf, int buf_size) {
  if (buf_size <= 0) return 0;
  int pos = 0;
  for (int i = 0; count < 0 ? src[i] != '\0' : i < count; i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    char piece[8];
    const char *special = strchr("\033^\"'\\\n\r\t\b\f\a", c);
    if (c != 0 && special != NULL) {
      snprintf(piece, sizeof piece, "\\%c", "e^\"'\\nrtbfa"[special - "\033^\"'\\\n\r\t\b\f\a"]);
    } else if (c < 128 && isprint(c)) {
      snprintf(piece, sizeof piece, "%c", c);
    } else {
      snprintf(piece, sizeof piece, "\\%03o", c);
    }
    int k = static_cast<int>(strlen(piece));
    if (pos + k >= buf_size) break;
    memcpy(buf + pos, piece, k);
    pos += k;
  }
  buf[pos] = '\0';
  return pos;
}

// "0b101 (5)": the bits from the highest set one down, then the value.
static void binary_text(int value, char *text, size_t size) {
  unsigned int v = static_cast<unsigned int>(value);
  char bits[33];
  int n = 0;
  for (int bit = 31; bit >= 0; bit--)
    if (n > 0 || (v >> bit & 1u)) bits[n++] = (v >> bit & 1u) ? '1' : '0';
  bits[n] = '\0';
  snprintf(text, size, "0b%s (%d)", bits, value);
}

// "2k (2048)", "1m (...)", "1g (...)", or the plain number.
template <typename T>
static void size_text(T value, const char *plain, const char *suffixed, char *text, size_t size) {
  static const struct {
    int shift;
    char unit;
  } units[] = {{30, 'g'}, {20, 'm'}, {10, 'k'}};
  if (value == 0) {
    snprintf(text, size, "0");
    return;
  }
  for (const auto &u : units) {
    T unit = static_cast<T>(1) << u.shift;
    if (value % unit == 0) {
      snprintf(text, size, suffixed, value / unit, u.unit, value);
      return;
    }
  }
  snprintf(text, size, plain, value);
}

// Writes the text form of the variable at var of the given type into buf.
// Returns the length of the text.
static int value_to_string(const void *var, unsigned int type, char *buf, int buf_size) {
  if (buf_size <= 0) return 0;
  char text[VALUE_BUFFER];
  switch (type_code(type)) {
    case ARGV_TYPE_FLAG:
    case ARGV_TYPE_NEG_FLAG:
    case ARGV_TYPE_FLAG_ARG:
      snprintf(text, sizeof text, "%s",
               *static_cast<const char *>(var) ? "true (! 0)" : "false (0)");
      break;
    case ARGV_TYPE_INT_FLAG:
    case ARGV_TYPE_INT_NEG_FLAG:
    case ARGV_TYPE_INT_FLAG_ARG:
      snprintf(text, sizeof text, "%s",
               *static_cast<const int *>(var) ? "true (! 0)" : "false (0)");
      break;
    case ARGV_TYPE_CHARACTER:
      return expand_buf(static_cast<const char *>(var), 1, buf, buf_size);
    case ARGV_TYPE_STRING: {
      const char *s = *static_cast<char *const *>(var);
      if (s != NULL) return expand_buf(s, -1, buf, buf_size);
      snprintf(text, sizeof text, "(null)");
      break;
    }
    case ARGV_TYPE_SHORT_INT:
      snprintf(text, sizeof text, "%d", *static_cast<const int16_t *>(var));
      break;
    case ARGV_TYPE_USHORT_INT:
      snprintf(text, sizeof text, "%d", *static_cast<const uint16_t *>(var));
      break;
    case ARGV_TYPE_INTEGER:
    case ARGV_TYPE_INCREMENT:
      snprintf(text, sizeof text, "%d", *static_cast<const int *>(var));
      break;
    case ARGV_TYPE_UINTEGER:
      snprintf(text, sizeof text, "%u", *static_cast<const unsigned int *>(var));
      break;
    case ARGV_TYPE_LONG_INT:
      snprintf(text, sizeof text, "%ld", *static_cast<const long *>(var));
      break;
    case ARGV_TYPE_ULONG_INT:
      snprintf(text, sizeof text, "%lu", *static_cast<const unsigned long *>(var));
      break;
    case ARGV_TYPE_FLOATING:
      snprintf(text, sizeof text, "%f", *static_cast<const float *>(var));
      break;
    case ARGV_TYPE_DOUBLE_FLOATING:
      snprintf(text, sizeof text, "%f", *static_cast<const double *>(var));
      break;
    case ARGV_TYPE_BINARY: {
      int v = *static_cast<const int *>(var);
      if (v == 0)
        snprintf(text, sizeof text, "0");
      else
        binary_text(v, text, sizeof text);
      break;
    }
    case ARGV_TYPE_OCTAL:
    case ARGV_TYPE_HEXADECIMAL: {
      int v = *static_cast<const int *>(var);
      const char *format = type_code(type) == ARGV_TYPE_OCTAL ? "%#o (%d)" : "%#x (%d)";
      if (v == 0)
        snprintf(text, sizeof text, "0");
      else
        snprintf(text, sizeof text, format, static_cast<unsigned int>(v), v);
      break;
    }
    case ARGV_TYPE_LONG_SIZE:
      size_text(*static_cast<const long *>(var), "%ld", "%ld%c (%ld)", text, sizeof text);
      break;
    case ARGV_TYPE_ULONG_SIZE:
      size_text(*static_cast<const unsigned long *>(var), "%lu", "%lu%c (%lu)", text, sizeof text);
      break;
    default:
      snprintf(text, sizeof text, "(unknown)");
  }
  snprintf(buf, buf_size, "%s", text);
  return static_cast<int>(strlen(buf));
}

// Address of element i of an array entry's storage.
static const void *list_element(const argv_t *e, int i) {
  const argv_list_t *list = static_cast<const argv_list_t *>(e->ar_variable);
  return static_cast<const char *>(list->values) +
         static_cast<size_t>(i) * find_type(e->ar_type)->at_size;
}

int argv_value_string(const argv_t *entry, char *buf, int buf_size) {
  if (buf_size <= 0) return 0;
  if (entry->ar_variable == NULL) {
    buf[0] = '\0';
    return 0;
  }
  if (!is_array(entry)) return value_to_string(entry->ar_variable, entry->ar_type, buf, buf_size);
  const argv_list_t *list = static_cast<const argv_list_t *>(entry->ar_variable);
  if (list->value_count <= 0) {
    snprintf(buf, buf_size, "0 array entries");
    return static_cast<int>(strlen(buf));
  }
  const void *first = find_type(entry->ar_type) != NULL ? list_element(entry, 0) : NULL;
  int n = value_to_string(first, entry->ar_type, buf, buf_size);
  if (list->value_count > 1)
    snprintf(buf + n, buf_size - n, " (1st of %d entries)", list->value_count);
  return static_cast<int>(strlen(buf));
}

const char *argv_type_info(unsigned int type, int *size_p, const char **desc_p) {
  const argv_type_t *t = find_type(type);
  if (size_p != NULL) *size_p = t != NULL ? t->at_size : 0;
  if (desc_p != NULL) *desc_p = t != NULL ? t->at_desc : "Unknown type";
  return t != NULL ? t->at_name : "(unknown type)";
}

// One line per entry: its cell, its type name and its current value(s).
static void display_variables(const argv_t *args) {
  FILE *f = argv_error_stream;
  for (const argv_t *e = args; !is_end(e); e++) {
    if (is_separator(e)) continue;
    int col = 0;
    if (is_long_only(e))
      put_long_name(f, e->ar_long_arg, &col);
    else if (e->ar_short_arg == ARGV_MAND)
      display_arg(f, e, COMMENT_COLUMN, &col);
    else
      display_option(f, e, &col);
    pad_to(f, LONG_COLUMN, &col);
    const argv_type_t *type = find_type(e->ar_type);
    if (type != NULL) {
      char spaced[64];
      snprintf(spaced, sizeof spaced, " %s", type->at_name);
      put_cut(f, spaced, LONG_LABEL_LIMIT, &col);
      if (is_array(e)) put_text(f, " array", &col);
    }
    pad_to(f, COMMENT_COLUMN, &col);
    char text[VALUE_BUFFER];
    if (!is_array(e)) {
      value_to_string(e->ar_variable, e->ar_type, text, sizeof text);
      fputs(text, f);
    } else if (type == NULL) {
      fprintf(f, "%s: illegal variable type %d\n", ARGV_SOURCE, type_code(e->ar_type));
    } else {
      const argv_list_t *list = static_cast<const argv_list_t *>(e->ar_variable);
      if (list->value_count <= 0) fputs("no entries", f);
      for (int i = 0; i < list->value_count; i++) {
        value_to_string(list_element(e, i), e->ar_type, text, sizeof text);
        fprintf(f, "%s%s", i > 0 ? "," : "", text);
      }
    }
    fputc('\n', f);
  }
}
