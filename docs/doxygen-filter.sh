#!/bin/sh
# Doxygen input filter: the public headers document themselves with plain //
# comments, in the project's style, and this turns them into Doxygen comments
# line for line (so warnings keep their line numbers):
#   - the comment block that opens a header describes the file (Doxygen has
#     no use for "#pragma once", whose line becomes the @file command);
#   - a full-line comment describes what follows it;
#   - a comment after code on the same line describes that code;
#   - "// --- section ---" rulers stay plain comments.
exec awk '
  NR == 1 && /^#pragma once/ { print "/// @file"; next }
  /^[ \t]*\/\/ ---/ { print; next }
  /^[ \t]*\/\/( |$)/ { sub(/\/\//, "///"); print; next }
  /[^ \t].*  \/\/ / { sub(/  \/\/ /, "  ///< "); print; next }
  { print }
' "$1"
