# Writes the programs that the C++ blocks of a Markdown file form, for the test that builds
# them:
#   awk -v outdir=DIR -f ExtractSketches.awk README.md
# A block opened by a line ```cpp right after a line <!-- compiled: NAME --> joins the program
# DIR/NAME.cpp; the blocks of one NAME follow each other in the order of the file, each behind
# a #line directive, so that the compiler names the lines of the Markdown file. A ```cpp block
# without that line fails the extraction: every block is built.
BEGIN { status = 0 }

inside && /^```[ \t]*$/ { inside = 0; next }
inside { print > program; next }

/^<!-- compiled: [A-Za-z0-9_]+ -->[ \t]*$/ { name = $3; next }

/^```cpp[ \t]*$/ {
  if (name == "") {
    printf "%s:%d: a ```cpp block without <!-- compiled: NAME --> on the line before\n",
      FILENAME, FNR > "/dev/stderr"
    status = 1
    exit
  }
  program = outdir "/" name ".cpp"
  printf "#line %d \"%s\"\n", FNR + 1, FILENAME > program
  inside = 1
  name = ""
  next
}

{ name = "" }

END {
  if (status == 0 && inside) {
    printf "%s: the last ```cpp block is not closed\n", FILENAME > "/dev/stderr"
    status = 1
  }
  exit status
}
