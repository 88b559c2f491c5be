#!/usr/bin/env bash
# Checks the shared library's exported interface against the public headers:
#
#   tests/packaging/check-exports.sh LIBRARY HEADER_DIR...
#
# - its SONAME is libqova.so.<major>, the major of the file's own version;
# - every defined dynamic symbol of the project's own code belongs to a class,
#   struct or exported free function that a public header defines (with its
#   namespaces), so no internal class leaks out of the hidden-by-default build.
#   The standard library's and Boost's template instances, type information and
#   vtables that the compiler emits with their headers' default visibility
#   (weak, shared with the application's copies) are theirs, not ours, and so
#   are type information objects of built-in and function types.
# Prints each offending symbol and exits 1 when there is any.

set -euo pipefail

library=$1
shift
real=$(readlink -f "$library")
failed=0

soname=$(objdump -p "$real" | awk '$1 == "SONAME" { print $2 }')
version=${real##*/libqova.so.}
if [[ $soname != "libqova.so.${version%%.*}" ]]; then
  echo "check-exports: $real has SONAME '$soname', expected libqova.so.${version%%.*}" >&2
  failed=1
fi

# Qualified names the headers define: classes and structs (with a body, not
# forward declarations) and the free functions marked QOVA_EXPORT, each with
# the namespaces around it.
# Namespaces close with "}  // namespace NAME", as everywhere in the tree.
public_names=$(for dir in "$@"; do cat "$dir"/*.h; done | awk '
  function scope(   s, i) { s = ""; for (i = 1; i <= depth; i++) s = s stack[i] "::"; return s }
  /^[ \t]*namespace [A-Za-z_]+ *\{/ { stack[++depth] = $2; next }
  /^\}[ \t]*\/\/ namespace/ { depth--; next }
  { sub(/\/\/.*/, "") }
  /^[ \t]*(class|struct)[ \t]+(QOVA_EXPORT[ \t]+)?[A-Za-z_0-9]+[ \t]*;/ { next }
  /^[ \t]*(class|struct)[ \t]/ {
    line = $0
    sub(/^[ \t]*(class|struct)[ \t]+(QOVA_EXPORT[ \t]+)?/, "", line)
    match(line, /^[A-Za-z_][A-Za-z_0-9]*/)
    print scope() substr(line, 1, RLENGTH)
    next
  }
  /QOVA_EXPORT/ && !/^#/ && /\(/ {
    line = $0
    sub(/\(.*/, "", line)
    if (match(line, /operator[^ \t]*$/)) name = substr(line, RSTART)
    else { match(line, /[A-Za-z_][A-Za-z_0-9]*$/); name = substr(line, RSTART, RLENGTH) }
    print scope() name
  }
' | sort -u)

if [[ -z $public_names ]]; then
  echo "check-exports: no public declarations found under $*" >&2
  exit 1
fi

# Each demangled symbol reduced to its qualified name: no "vtable for" and the
# like, no parameters, no template arguments.
# Symbols of the standard library's and Boost's own entities are told apart by
# their mangled prefix first: some of their demangled forms (conversion
# operators, decltype return types) do not reduce to a qualified name below.
foreign='^_Z(T[IVST]|GV|TH|TW)?Z?N?[KVRO]*(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx|10__cxxabiv1|5boost)'
leaks=$(nm -D --defined-only "$real" | awk '{ print $3 }' | { grep -Ev "$foreign" || true; } | c++filt |
  awk -v names="$public_names" '
  BEGIN { n = split(names, list, "\n") }
  {
    symbol = $0
    name = symbol
    sub(/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|guard variable for|non-virtual thunk to|virtual thunk to|covariant return thunk to) /, "", name)
    # Template arguments may hold parentheses; drop them first, innermost out.
    while (gsub(/<[^<>]*>/, "", name)) {}
    sub(/\(.*/, "", name)
    sub(/ \[.*/, "", name)
    sub(/[ \t]+$/, "", name)
    # A return type in front (function templates) is not part of the name.
    sub(/^.* /, "", name)
    if (name ~ /^(std|__gnu_cxx|__cxxabiv1|boost)::/) next
    if (name ~ /^(void|bool|char|signed|unsigned|short|int|long|float|double|wchar_t|char16_t|char32_t)$/) next
    for (i = 1; i <= n; i++) {
      if (name == list[i] || index(name, list[i] "::") == 1) next
    }
    print symbol
  }
')
if [[ -n $leaks ]]; then
  echo "check-exports: exported symbols that no public header declares:" >&2
  echo "$leaks" | sed 's/^/  /' >&2
  failed=1
fi
exit $failed
