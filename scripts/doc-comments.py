#!/usr/bin/env python3
"""Turns the plain // comments of the public headers that document a declaration into the
/// comments that Doxygen reads, and leaves every other comment as it is.

    scripts/doc-comments.py [--check] [FILE...]
    scripts/doc-comments.py --doxygen-filter FILE

Without FILE it rewrites the public headers: those under include/ and platform/*/include/,
and the templates cmake/*.h.in of the headers the build makes. With --check it rewrites
nothing and fails (status 1) when a file would change. Either way it prints the files that
change. Running it again changes nothing. A member comment that gains a continuation line
may need clang-format to realign its neighbours: run clang-format on the files it prints.

--doxygen-filter is Doxygen's INPUT_FILTER (docs/Doxyfile.in): it prints FILE with the
examples and tables of its /// comments marked as code, and changes nothing.

What it converts:
  - a block of comment-only lines directly above a declaration (no blank line between) at
    namespace, class, struct or enum scope becomes /// lines;
  - a comment after a member or enumerator on the line that ends it becomes ///<, and so do
    the comment-only lines below it that continue it in the same column.
What it leaves: comments inside function bodies and parentheses, blocks followed by a blank
line (file-top comments, notes on a group), blocks above preprocessor lines (but #define),
namespaces, access specifiers and closing braces, comments after a closing brace
("}  // namespace quillmarshal"), separators made of punctuation, and NOLINT, TODO and
clang-format comments. A line that the extra slashes push past the column limit is broken
before its last words, which join the next line of the same paragraph (or a line of their
own), as clang-format would otherwise do less neatly.
"""

import argparse
import pathlib
import re
import sys

COLUMN_LIMIT = 100
ROOT = pathlib.Path(__file__).resolve().parent.parent
KEEP_COMMENT = re.compile(r"NOLINT|TODO|clang-format|IWYU")
SEPARATOR = re.compile(r"^[\s\-=*#~_+/]*$")
DECL_OPENER = re.compile(
    r"^(template\s*<.*>\s*)?(class|struct|union|namespace|enum(\s+(class|struct))?|"
    r'extern\s*"[^"]*")\b',
    re.S,
)
ACCESS = re.compile(r"^(public|private|protected)\s*:(?!:)\s*")
NOT_A_TARGET = re.compile(r"^(\}|(public|private|protected)\s*:(?!:)|namespace\b|extern\s*\")")


def split_code(line, in_block_comment):
    """Splits a line into its code (block comments and literals blanked) and the offset of a
    // comment that follows it (or None). Returns (code, comment_column, in_block_comment)."""
    code = []
    i = 0
    quote = None
    while i < len(line):
        c = line[i]
        if in_block_comment:
            if line.startswith("*/", i):
                in_block_comment = False
                code.append("  ")
                i += 2
            else:
                code.append(" ")
                i += 1
            continue
        if quote:
            if c == "\\":
                code.append("  ")
                i += 2
                continue
            code.append(c if c == quote else " ")
            if c == quote:
                quote = None
            i += 1
            continue
        if line.startswith("//", i):
            return "".join(code), i, False
        if line.startswith("/*", i):
            in_block_comment = True
            code.append("  ")
            i += 2
            continue
        if c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and line[i - 1 : i].isalnum() and line[i + 1 : i + 2].isalnum():
                code.append(c)
                i += 1
                continue
            quote = c
        code.append(c)
        i += 1
    return "".join(code), None, in_block_comment


class Line:
    def __init__(self, text):
        self.text = text
        self.code = ""  # without comments and literals
        self.comment = None  # column of a // comment, None without
        self.preprocessor = False
        self.decl_scope = True  # at the line's start: namespace, class, struct or enum scope
        self.enum_scope = False
        self.pending = False  # at the line's start: a statement has begun and not ended
        self.end_decl_scope = True  # the same, at the end of the line's code
        self.end_paren = 0

    @property
    def comment_only(self):
        return self.comment is not None and not self.code.strip()

    @property
    def blank(self):
        return not self.text.strip()


def analyse(lines):
    """Fills in each Line's code, comment column and the scope it is in."""
    stack = []  # "decl", "enum" or "body" per open brace
    statement = ""  # code since the last ; { or } at the current level
    paren = 0
    in_block_comment = False
    continued_directive = False
    for line in lines:
        line.decl_scope = not stack or stack[-1] in ("decl", "enum")
        line.enum_scope = bool(stack) and stack[-1] == "enum"
        line.pending = bool(statement.strip()) or paren > 0
        stripped = line.text.strip()
        if continued_directive or (not in_block_comment and stripped.startswith("#")):
            line.preprocessor = True
            continued_directive = line.text.rstrip().endswith("\\")
            line.end_decl_scope = line.decl_scope
            continue
        line.code, line.comment, in_block_comment = split_code(line.text, in_block_comment)
        for c in line.code:
            if c == "(":
                paren += 1
            elif c == ")":
                paren = max(0, paren - 1)
            elif c == "{":
                text = ACCESS.sub("", statement.strip())
                if stack and stack[-1] == "body":
                    kind = "body"
                elif DECL_OPENER.match(text) and not paren:
                    kind = "enum" if re.match(r"^enum\b", text) else "decl"
                else:
                    kind = "body"
                stack.append(kind)
                statement = ""
            elif c == "}":
                if stack:
                    stack.pop()
                statement = ""
            elif c == ";" and not paren:
                statement = ""
            else:
                statement += c
        statement += " "
        statement = ACCESS.sub("", statement.lstrip())
        line.end_decl_scope = not stack or stack[-1] in ("decl", "enum")
        line.end_paren = paren


def comment_text(line):
    """The text after the // of a comment-only line, as written (leading space included)."""
    return line.text[line.comment + 2 :]


def is_target(line):
    """True when `line` starts a declaration that a comment above it documents."""
    if line.blank or line.comment_only:
        return False
    if line.preprocessor:
        return line.text.strip().startswith("#define")
    return not NOT_A_TARGET.match(line.code.strip())


def plain_comment(line):
    """A // comment that is not already a doc comment and is not meant for a tool."""
    text = line.text[line.comment :]
    doc = text.startswith("///") or text.startswith("//!")
    return not doc and not KEEP_COMMENT.search(text)


def ends_member(lines, index):
    """True when the code of lines[index] ends a member, enumerator or variable."""
    line = lines[index]
    code = line.code.strip()
    if not code or code.startswith("}") or not line.end_decl_scope or line.end_paren:
        return False
    if code.endswith(";"):
        return not code.endswith("};") or "=" in code or "{" in code
    if lines[index].enum_scope:
        if code.endswith(","):
            return True
        following = next((l for l in lines[index + 1 :] if l.code.strip()), None)
        return following is not None and following.code.strip().startswith("}")
    return False


def convert(text):
    lines = [Line(t) for t in text.split("\n")]
    analyse(lines)
    out = [l.text for l in lines]
    trailing = {}  # line index -> marker: "///" for a block line, "///<" for a member's comment
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.comment is not None and not line.comment_only and plain_comment(line):
            continuation = []
            j = i + 1
            while j < len(lines) and lines[j].comment_only and lines[j].comment == line.comment:
                continuation.append(j)
                j += 1
            if ends_member(lines, i) and all(plain_comment(lines[k]) for k in continuation):
                for k in [i] + continuation:
                    trailing[k] = "///<"
            i = j
            continue
        if line.comment_only:
            j = i
            while j < len(lines) and lines[j].comment_only:
                j += 1
            # Separator lines that head the block stay as they are.
            first = i
            while first < j and SEPARATOR.match(comment_text(lines[first])):
                first += 1
            block = lines[first:j]
            if (
                block
                and j < len(lines)
                and is_target(lines[j])
                and block[0].decl_scope
                and not block[0].pending
                and len({l.comment for l in block}) == 1
                and all(plain_comment(l) for l in block)
            ):
                for k in range(first, j):
                    trailing[k] = "///"
            i = j
            continue
        i += 1
    for k, marker in trailing.items():
        column = lines[k].comment
        out[k] = out[k][:column] + marker + out[k][column + 2 :]
    return "\n".join(rewrap(out, trailing))


def rewrap(out, converted):
    """Breaks the converted lines that are now longer than the limit, carrying their last words
    to the next line of the same paragraph or to a line of their own."""
    result = []
    carry = None  # (prefix, words) waiting to be put in front of the next line's text
    for k, text in enumerate(out):
        if carry is not None:
            prefix, words = carry
            body = text[len(prefix) :] if text.startswith(prefix) else None
            if k in converted and body is not None and body.strip() and paragraph_line(body):
                text = prefix + " ".join(words) + " " + body.lstrip()
            else:
                result.extend(fill(prefix, words))
            carry = None
        if k in converted and len(text) > COLUMN_LIMIT:
            prefix, body = split_marker(text, converted[k])
            words = body.split(" ")
            kept = []
            for word in words:
                if kept and len(prefix + " ".join(kept + [word])) > COLUMN_LIMIT:
                    break
                kept.append(word)
            rest = words[len(kept) :]
            text = prefix + " ".join(kept)
            if rest:
                carry = (continuation(prefix, converted[k]), rest)
        result.append(text)
    if carry is not None:
        result.extend(fill(*carry))
    return result


def split_marker(text, marker):
    """Splits a converted line after its marker and the spaces that indent its text."""
    column = text.index(marker)
    start = column + len(marker)
    while start < len(text) and text[start] == " ":
        start += 1
    return text[:start], text[start:]


def continuation(prefix, marker):
    """The prefix of a line that continues the text of a line with `prefix`: the same column
    and indent, blank before the marker."""
    column = prefix.index(marker)
    return " " * column + prefix[column:]


def paragraph_line(body):
    """True when a line's text may take words from the line above: plain prose, not a list
    item, not an example or table indented further."""
    return not body.startswith(" ") and not re.match(r"^([-*+]|\d+[.)])\s", body)


def fill(prefix, words):
    lines = []
    current = []
    for word in words:
        if current and len(prefix + " ".join(current + [word])) > COLUMN_LIMIT:
            lines.append(prefix + " ".join(current))
            current = []
        current.append(word)
    if current:
        lines.append(prefix + " ".join(current))
    return lines


DOC_LINE = re.compile(r"^(\s*)///(?!<)( ?)(\s*)(.*)$")


def mark_examples(text):
    """For Doxygen only (its INPUT_FILTER): shows the examples and tables of the /// comments
    as they are written, as code. An example is a run of lines indented further than the
    comment's text that follows a line of that text ending in a colon, or that stands between
    empty comment lines. The markers go at the ends of existing lines, so that line numbers
    stay."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        lead = DOC_LINE.match(lines[i])
        text_line = lead and not lead.group(3)
        after_colon = text_line and lead.group(4).rstrip().endswith(":")
        after_empty = text_line and not lead.group(4).strip()
        if not (after_colon or after_empty):
            i += 1
            continue
        j = i + 1
        while j < len(lines):
            m = DOC_LINE.match(lines[j])
            if not m or m.group(1) != lead.group(1) or len(m.group(3)) < 2 or not m.group(4):
                break
            j += 1
        if after_empty and j > i + 1:
            end = DOC_LINE.match(lines[j]) if j < len(lines) else None
            after_empty = end is None or not end.group(3) and not end.group(4).strip()
        if j > i + 1 and (after_colon or after_empty):
            lines[i] += " \\code"
            lines[j - 1] += " \\endcode"
        i = max(j, i + 1)
    return "\n".join(lines)


def public_headers():
    roots = [ROOT / "include"] + sorted((ROOT / "platform").glob("*/include"))
    headers = [p for r in roots for p in r.rglob("*.h")]
    return sorted(headers + list((ROOT / "cmake").glob("*.h.in")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--check", action="store_true", help="change nothing; fail if a file would change"
    )
    parser.add_argument("--doxygen-filter", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    args = parser.parse_args()
    if args.doxygen_filter:
        for path in args.files:
            sys.stdout.write(mark_examples(path.read_text(encoding="utf-8")))
        return 0
    changed = []
    for path in args.files or public_headers():
        text = path.read_text(encoding="utf-8")
        new = convert(text)
        if new != text:
            changed.append(path)
            if not args.check:
                path.write_text(new, encoding="utf-8")
    for path in changed:
        print(path)
    return 1 if args.check and changed else 0


if __name__ == "__main__":
    sys.exit(main())
