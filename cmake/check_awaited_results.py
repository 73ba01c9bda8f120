#!/usr/bin/python3
"""Finds `co_await f();` statements that drop a Result.

A function returning Result<T, E> (src/base/result.hpp) warns when its caller
drops the result: the class is [[nodiscard]]. GCC 12 does not apply that to a
coroutine's result, so `co_await f();` with f returning awaitable<Result<T, E>>
drops the error without a word. This check finds such statements and reports
them as the compiler reports a warning,

    src/server/web_api/config.cpp:50:3: warning: ignoring the Result awaited
    from 'stop' ... [-Wunused-result]

or, with --werror, as an error, exiting with status 1.

How it reads the code (a scan of the tokens, not a compiler):
- Declarations. `awaitable<X> name(` declares `name` (also `C::name(`, and
  `-> awaitable<X>` after the parameters of a function, or of a lambda, which
  is named by the variable it initialises). It returns a Result when X is
  `Result<...>` or an alias of one (`using N = Result<...>`, or an alias of
  such an alias). `awaitable<T> name(..., awaitable<T> op, ...)` hands on the
  result of the coroutine given for `op`. A declaration belongs to the class
  it is declared in, or that qualifies its name.
- Statements. `co_await` that starts a statement (after `;`, `{`, `}`, a
  label, `else`, `do`, or the condition of `if`, `for`, `while`, `switch`)
  and runs to that statement's `;`. `(void)co_await ...` is not one.
- The awaited operand is a call, `name(args)`, `object.name(args)`,
  `pointer->name(args)` or `Scope::name(args)`, or a local named before
  (`auto op = name(args); co_await std::move(op);`). Locals and parameters
  are found by their nearest declaration above in the same function, data
  members in the class of the object they are named on (else in any class).
  The declarations of `name` taken are those of the object's class (seen
  through aliases, shared_ptr, unique_ptr, optional), of `Scope`, or, for a
  plain call, of the class whose member function holds the call; a local or
  parameter `name` of a callable type (a std::function) counts by what that
  type returns. When nothing tells the declarations apart, all of them count,
  and a name declared both returning a Result and returning something else is
  reported: better a `(void)` too many than a dropped error unseen.
- Not seen: results whose type depends on a template argument (the job of
  run_blocking or run_on_thread), callables whose type is not written (a
  lambda's capture), awaitables behind an alias of awaitable, co_await in
  macros, a result dropped inside a longer expression (`co_await f(), x;`).

Writing `(void)co_await f();  // why` drops a result on purpose; any use of
the value (assigned, returned, tested, passed on) keeps it.

Usage:
  check_awaited_results.py [--werror] [--root DIR] [--exclude PATH]... PATH...
  check_awaited_results.py --expect-marked PATH...
The second form is the check's own test: each statement it reports must be on
a line ending in `// dropped`, and each such line must be reported.
"""

import argparse
import os
import re
import sys

EXTENSIONS = ('.cpp', '.hpp', '.cc', '.h')
MARK = re.compile(r'//\s*dropped\s*$')
IDENT = re.compile(r'[A-Za-z_]\w*')
CONTROL = {'if', 'for', 'while', 'switch'}
KEYWORDS = {
    'return', 'co_return', 'co_await', 'co_yield', 'case', 'throw', 'delete', 'new', 'sizeof',
    'else', 'do', 'typename', 'class', 'struct', 'union', 'enum', 'using', 'namespace', 'goto',
    'public', 'private', 'protected', 'operator', 'template', 'const', 'static', 'inline',
    'constexpr', 'mutable', 'volatile', 'friend', 'virtual', 'explicit', 'noexcept', 'override',
    'final', 'if', 'for', 'while', 'switch', 'default', 'decltype', 'this'
}
# Wrappers whose first template argument is the class an object is used as.
HOLDERS = {'shared_ptr', 'unique_ptr', 'weak_ptr', 'optional', 'reference_wrapper'}


def is_name(text):
    return bool(IDENT.fullmatch(text)) and text not in KEYWORDS


class Token:
    __slots__ = ('text', 'line', 'col')

    def __init__(self, text, line, col):
        self.text = text
        self.line = line
        self.col = col


def tokenize(source):
    """C++ tokens without comments, preprocessor lines or literal contents.

    A string or character literal is one token STR, a number NUM; `>` is
    always one token (so `>>` closes two template argument lists); `::` and
    `->` are kept whole.
    """
    tokens = []
    i, n = 0, len(source)
    line, line_start = 1, 0
    at_line_start = True

    def skip_to(end):
        nonlocal line, line_start
        line += source.count('\n', i, end)
        nl = source.rfind('\n', i, end)
        if nl >= 0:
            line_start = nl + 1
        return end

    while i < n:
        c = source[i]
        if c == '\n':
            line += 1
            line_start = i + 1
            at_line_start = True
            i += 1
            continue
        if c in ' \t\r\f\v':
            i += 1
            continue
        if c == '#' and at_line_start:
            # A preprocessor directive, with its continuation lines.
            end = i
            while end < n and source[end] != '\n':
                end += 2 if source.startswith('\\\n', end) else 1
            i = skip_to(end)
            continue
        at_line_start = False
        col = i - line_start + 1
        if source.startswith('//', i):
            end = source.find('\n', i)
            i = n if end < 0 else end
            continue
        if source.startswith('/*', i):
            end = source.find('*/', i + 2)
            i = skip_to(n if end < 0 else end + 2)
            continue
        m = IDENT.match(source, i)
        if m:
            word, after = m.group(), m.end()
            if re.fullmatch(r'(?:u8|u|U|L)?R', word) and source.startswith('"', after):
                open_paren = source.find('(', after)
                delim = source[after + 1:open_paren]
                end = source.find(')' + delim + '"', open_paren)
                tokens.append(Token('STR', line, col))
                i = skip_to(n if end < 0 else end + len(delim) + 2)
                continue
            if word in ('u8', 'u', 'U', 'L') and after < n and source[after] in '"\'':
                i = after
                c = source[i]
            else:
                tokens.append(Token(word, line, col))
                i = after
                continue
        if c in '"\'':
            j = i + 1
            while j < n and source[j] != c and source[j] != '\n':
                j += 2 if source[j] == '\\' else 1
            tokens.append(Token('STR', line, col))
            i = j + 1
            continue
        if c.isdigit() or (c == '.' and i + 1 < n and source[i + 1].isdigit()):
            j = i + 1
            while j < n and (source[j].isalnum() or source[j] in "._'" or
                             (source[j] in '+-' and source[j - 1] in 'eEpP')):
                j += 1
            tokens.append(Token('NUM', line, col))
            i = j
            continue
        if source.startswith('::', i) or source.startswith('->', i):
            tokens.append(Token(source[i:i + 2], line, col))
            i += 2
            continue
        tokens.append(Token(c, line, col))
        i += 1
    return tokens


def match_bracket(toks, i, open_, close, step):
    """Index of the token that matches the bracket at i, or None: the closing
    one walking forward (step 1) from an opening one, the opening one walking
    backward (step -1) from a closing one."""
    depth = 0
    inner, outer = (open_, close) if step > 0 else (close, open_)
    j = i
    while 0 <= j < len(toks):
        t = toks[j].text
        if t == inner:
            depth += 1
        elif t == outer:
            depth -= 1
            if depth == 0:
                return j
        j += step
    return None


def match_forward(toks, i, open_, close):
    """Index of the token closing the bracket at i, or None."""
    return match_bracket(toks, i, open_, close, 1)


def match_backward(toks, i, open_, close):
    """Index of the token opening the bracket that closes at i, or None."""
    return match_bracket(toks, i, open_, close, -1)


def match_angle(toks, i):
    """Index of the `>` closing the template argument list opened at i."""
    depth = parens = 0
    for j in range(i, len(toks)):
        t = toks[j].text
        if t in ('(', '['):
            parens += 1
        elif t in (')', ']'):
            parens -= 1
        elif t in (';', '{', '}'):
            return None
        elif parens == 0 and t == '<':
            depth += 1
        elif parens == 0 and t == '>':
            depth -= 1
            if depth == 0:
                return j
    return None


def type_parts(toks):
    """(last name, template argument tokens) of a type's leading qualified
    name: `zz::base::Result<int, E>` gives ('Result', [int , E])."""
    k = 0
    while k < len(toks) and toks[k].text in ('const', 'typename', 'volatile', '::', 'static',
                                             'inline', 'constexpr', 'mutable'):
        k += 1
    head, args = None, []
    while k < len(toks) and IDENT.fullmatch(toks[k].text):
        head = toks[k].text
        k += 1
        if k < len(toks) and toks[k].text == '<':
            close = match_angle(toks, k)
            if close is None:
                break
            args = toks[k + 1:close]
            k = close + 1
        if k < len(toks) and toks[k].text == '::':
            k += 1
            args = []
        else:
            break
    return head, args


def split_args(toks):
    """The top-level comma-separated parts of an argument list's tokens."""
    parts, cur, depth = [], [], 0
    for t in toks:
        if t.text in '([{<':
            depth += 1
        elif t.text in ')]}>':
            depth -= 1
        if t.text == ',' and depth == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        parts.append(cur)
    return parts


def statement_start(toks, i):
    """Index of the first token of the statement or declaration holding i
    (not looking into brackets)."""
    k = i - 1
    while k >= 0:
        t = toks[k].text
        if t in (';', '{', '}'):
            return k + 1
        if t == ')':
            k = match_backward(toks, k, '(', ')')
            if k is None:
                return 0
        elif t == ']':
            k = match_backward(toks, k, '[', ']')
            if k is None:
                return 0
        k -= 1
    return 0


def type_before(toks, j):
    """The tokens of the type written before the name at j, or None when j is
    not a declared name."""
    k = j - 1
    while k >= 0 and toks[k].text in ('&', '*'):
        k -= 1
    end = k + 1
    if k < 0:
        return None
    if toks[k].text == '>':
        depth = 0
        while k >= 0:
            if toks[k].text == '>':
                depth += 1
            elif toks[k].text == '<':
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        k -= 1
    if k < 0 or not (is_name(toks[k].text) or toks[k].text == 'auto'):
        return None
    while k >= 2 and toks[k - 1].text == '::' and IDENT.fullmatch(toks[k - 2].text):
        k -= 2
    return toks[k:end]


class Source:
    def __init__(self, path, display):
        self.path = path
        self.display = display
        with open(path, encoding='utf-8', errors='replace') as f:
            self.text = f.read()
        self.toks = tokenize(self.text)
        self.scopes = self._scopes()

    def _scopes(self):
        """For every token, its enclosing scopes, outermost first, as
        (kind, name, index of the `{`): kind 'class' (name: the class),
        'function' (name: the class qualifying the function's name, or None),
        'block' or 'namespace'."""
        toks = self.toks
        out = [()] * len(toks)
        stack = []
        self.classes = set()
        for i, t in enumerate(toks):
            out[i] = tuple(stack)
            if t.text == '{':
                kind, name = self._opened(i)
                if kind == 'class':
                    self.classes.add(name)
                stack.append((kind, name, i))
            elif t.text == '}' and stack:
                stack.pop()
        return out

    def _opened(self, i):
        toks = self.toks
        start = statement_start(toks, i)
        head = [t.text for t in toks[start:i]]
        # Leading access specifiers are not part of the statement.
        while len(head) >= 2 and head[1] == ':' and head[0] in ('public', 'private', 'protected'):
            head = head[2:]
            start += 2
        if head and head[0] == 'namespace':
            return ('namespace', None)
        if head and head[0] == 'template' and len(head) > 1 and head[1] == '<':
            close = match_angle(toks, start + 1)
            if close is not None:
                head = [t.text for t in toks[close + 1:i]]
        if head and head[0] in ('class', 'struct', 'union'):
            names = []
            depth = 0
            for h in head[1:]:  # the name, not an attribute's
                depth += (h == '[') - (h == ']')
                if depth == 0 and is_name(h):
                    names.append(h)
            if names and '(' not in head:
                return ('class', names[0])
        if i >= 1 and toks[i - 1].text in (')', 'const', 'noexcept', 'override', 'final',
                                           'mutable') or '->' in head or (
                                               '(' in head and ')' in head):
            # A function (or lambda) body: the class qualifying its name.
            for k in range(start, i):
                if toks[k].text == '(':
                    if (k >= 3 and toks[k - 2].text == '::' and is_name(toks[k - 1].text)
                            and is_name(toks[k - 3].text)):
                        return ('function', toks[k - 3].text)
                    break
            return ('function', None)
        return ('block', None)

    def enclosing_class(self, i):
        """The class whose member function (or body) holds token i."""
        for kind, name, _ in reversed(self.scopes[i]):
            if kind == 'class' or (kind == 'function' and name):
                return name
        return None

    def function_start(self, i):
        """The first token of the function (its declaration) holding token
        i, or 0 outside functions."""
        for kind, _, brace in self.scopes[i]:
            if kind == 'function':
                return statement_start(self.toks, brace)
        return 0

    def class_scope(self, i):
        """The class whose body directly holds token i, else None."""
        scopes = self.scopes[i]
        if scopes and scopes[-1][0] == 'class':
            return scopes[-1][1]
        return None


class Checker:
    def __init__(self, sources):
        self.sources = sources
        self.classes = set().union(*(src.classes for src in sources))
        self.alias_types = {}  # alias name -> [type tokens]
        self.aliases = self._aliases()
        # name -> [(kind, owner, where, through)]: kind 'result' or 'other',
        # or 'through' (the result of the argument at index `through`).
        self.callees = {}
        # member name -> [(class, type tokens)] of the data members declared
        # in class bodies
        self.members = {}
        for src in sources:
            self._declarations(src)
            self._members(src)

    def _aliases(self):
        for src in self.sources:
            toks = src.toks
            for i, t in enumerate(toks):
                if (t.text == 'using' and i + 3 < len(toks) and is_name(toks[i + 1].text) and
                        toks[i + 2].text == '='):
                    end = i + 3
                    while end < len(toks) and toks[end].text != ';':
                        end += 1
                    self.alias_types.setdefault(toks[i + 1].text, []).append(toks[i + 3:end])
        result = {'Result'}
        changed = True
        while changed:
            changed = False
            for name, types in self.alias_types.items():
                # One definition naming a Result makes the name one: aliases
                # are matched without their scope.
                if name not in result and any(type_parts(t)[0] in result for t in types):
                    result.add(name)
                    changed = True
        return result

    def class_of(self, toks, depth=0):
        """The class of ours an object of this type is used as, or None."""
        head, args = type_parts(toks)
        if head in HOLDERS and args:
            return self.class_of(split_args(args)[0], depth + 1)
        if head in self.classes:
            return head
        types = self.alias_types.get(head, [])
        if len(types) == 1 and depth < 8:
            return self.class_of(types[0], depth + 1)
        return None

    def kind_of_callable(self, toks, depth=0):
        """The kind of what a callable of this type returns, if it names
        awaitable<X> (directly or through aliases), else None."""
        for i, t in enumerate(toks):
            if t.text == 'awaitable' and i + 1 < len(toks) and toks[i + 1].text == '<':
                close = match_angle(toks, i + 1)
                if close is not None:
                    return self.kind_of_type(toks[i + 2:close])
        types = self.alias_types.get(type_parts(toks)[0], [])
        if len(types) == 1 and depth < 8:
            return self.kind_of_callable(types[0], depth + 1)
        return None

    def kind_of_type(self, toks):
        return 'result' if type_parts(toks)[0] in self.aliases else 'other'

    def _declarations(self, src):
        toks = src.toks
        for i, t in enumerate(toks):
            if t.text != 'awaitable' or i + 1 >= len(toks) or toks[i + 1].text != '<':
                continue
            close = match_angle(toks, i + 1)
            if close is None:
                continue
            arg = toks[i + 2:close]
            kind = self.kind_of_type(arg)
            where = f'{src.display}:{t.line}'
            start = i
            while start >= 2 and toks[start - 1].text == '::' and IDENT.fullmatch(
                    toks[start - 2].text):
                start -= 2
            if start >= 1 and toks[start - 1].text == '::':
                start -= 1
            if start >= 1 and toks[start - 1].text == '->':
                name, owner = self._trailing_name(src, start - 1)
                if name:
                    self.callees.setdefault(name, []).append((kind, owner, where, None))
                continue
            j = close + 1
            names = []
            while j < len(toks) and IDENT.fullmatch(toks[j].text):
                names.append(toks[j].text)
                if j + 1 < len(toks) and toks[j + 1].text == '::':
                    j += 2
                else:
                    j += 1
                    break
            if not names or j >= len(toks) or toks[j].text != '(':
                continue
            name = names[-1]
            owner = names[-2] if len(names) >= 2 else src.class_scope(i)
            through = None
            if len(arg) == 1 and IDENT.fullmatch(arg[0].text) and kind == 'other':
                end = match_forward(toks, j, '(', ')')
                for k, param in enumerate(split_args(toks[j + 1:end] if end else [])):
                    texts = [p.text for p in param]
                    for m in range(len(texts) - 3):
                        if texts[m:m + 4] == ['awaitable', '<', arg[0].text, '>']:
                            through = k
                if through is not None:
                    kind = 'through'
            self.callees.setdefault(name, []).append((kind, owner, where, through))

    @staticmethod
    def _trailing_name(src, arrow):
        """(name, class) called for a `-> awaitable<X>` return type at
        `arrow`: the function's, or the variable's a lambda initialises."""
        toks = src.toks
        j = arrow - 1
        while j >= 0 and toks[j].text in ('mutable', 'noexcept', 'const', 'constexpr', '&'):
            j -= 1
        if j < 0 or toks[j].text != ')':
            return None, None
        j = match_backward(toks, j, '(', ')')
        if not j:
            return None, None
        before = toks[j - 1].text
        if before == ']':
            k = match_backward(toks, j - 1, '[', ']')
            if k and k >= 2 and toks[k - 1].text == '=' and is_name(toks[k - 2].text):
                return toks[k - 2].text, None
            return None, None
        if not is_name(before):
            return None, None
        if j >= 3 and toks[j - 2].text == '::':
            return before, toks[j - 3].text
        return before, src.class_scope(j)

    def _members(self, src):
        toks = src.toks
        for j in range(1, len(toks) - 1):
            if toks[j + 1].text not in (';', '=', '{') or not is_name(toks[j].text):
                continue
            owner = src.class_scope(j)
            if owner is None:
                continue
            type_toks = type_before(toks, j)
            if type_toks:
                self.members.setdefault(toks[j].text, []).append((owner, type_toks))

    # Call sites --------------------------------------------------------

    @staticmethod
    def _at_statement_start(toks, i):
        if i == 0:
            return True
        prev = toks[i - 1].text
        if prev in (';', '{', '}', 'else', 'do'):
            return True
        if prev == ')':
            k = match_backward(toks, i - 1, '(', ')')
            if not k:
                return False
            before = toks[k - 1].text
            return before in CONTROL or (before == 'constexpr' and k >= 2 and
                                         toks[k - 2].text == 'if')
        if prev == ':':
            # `case X:`, `default:` or a label; not `a ? b : c`.
            k = i - 2
            while k >= 0 and toks[k].text not in (';', '{', '}', '?', 'case'):
                k -= 1
            if k >= 0 and toks[k].text == 'case':
                return True
            return i >= 2 and (toks[i - 2].text == 'default' or
                               (is_name(toks[i - 2].text) and i >= 3 and
                                toks[i - 3].text in (';', '{', '}')))
        return False

    @staticmethod
    def _operand(toks, i):
        """The operand of `co_await <operand>;` when the statement is nothing
        more, else None."""
        depth = 0
        for j in range(i + 1, len(toks)):
            t = toks[j].text
            if t in '([{':
                depth += 1
            elif t in ')]}':
                depth -= 1
                if depth < 0:
                    return None
            elif depth == 0 and t in (',', '?', '=', 'co_await'):
                return None
            elif depth == 0 and t == ';':
                return toks[i + 1:j]
        return None

    def resolve(self, src, pos, operand, depth=0):
        """(kinds, name, declared at) of what `co_await operand` gives."""
        nothing = (set(), None, None)
        if depth > 8 or not operand:
            return nothing
        texts = [t.text for t in operand]
        if texts[:4] == ['std', '::', 'move', '('] and len(texts) == 6 and texts[-1] == ')':
            return self.resolve_local(src, pos, texts[4], depth)
        if len(texts) == 1 and is_name(texts[0]):
            return self.resolve_local(src, pos, texts[0], depth)
        if texts[-1] != ')':
            return nothing
        open_ = match_backward(operand, len(operand) - 1, '(', ')')
        if not open_:
            return nothing
        k = open_ - 1
        if texts[k] == '>':
            k = match_backward(operand, k, '<', '>')
            if not k:
                return nothing
            k -= 1
        if k < 0 or not is_name(texts[k]):
            return nothing
        name = texts[k]
        if k == 0:
            # A local or parameter of a callable type (a std::function, say).
            found = self.local_type(src, pos, name)
            if found and [t.text for t in found] != ['auto']:
                kind = self.kind_of_callable(found)
                return ({kind} if kind else set()), name, f'{src.display}:{found[0].line}'
        decls = self.callees.get(name, [])
        if not decls:
            return nothing
        owner = None
        if k >= 1 and texts[k - 1] in ('.', '->'):
            owner = self.receiver_class(src, pos, operand[:k - 1])
        elif k >= 2 and texts[k - 1] == '::':
            owner = texts[k - 2]
        else:
            owner = src.enclosing_class(pos)
        narrowed = [d for d in decls if d[1] == owner] if owner else []
        if not narrowed and k >= 1 and texts[k - 1] not in ('.', '->'):
            narrowed = [d for d in decls if d[1] is None]
        decls = narrowed or decls
        kinds, where = set(), None
        for kind, _, declared, through in decls:
            if kind == 'through':
                args = split_args(operand[open_ + 1:-1])
                if through < len(args):
                    sub, _, inner = self.resolve(src, pos, args[through], depth + 1)
                    kinds |= sub
                    if 'result' in sub and where is None:
                        where = inner
            else:
                kinds.add(kind)
                if kind == 'result' and where is None:
                    where = declared
        return kinds, name, where

    def receiver_class(self, src, pos, receiver, depth=0):
        """The class of the object `receiver` in `receiver.name(...)`, or None."""
        if not receiver or depth > 8:
            return None
        last = receiver[-1].text
        if last == 'this':
            return src.enclosing_class(pos)
        if not is_name(last):
            return None
        declared = self.members.get(last, [])
        if len(receiver) == 1:
            found = self.local_type(src, pos, last)
            if found:
                return self.class_of(found)
            # A member of the class whose member function holds the call.
            owner = src.enclosing_class(pos)
            declared = [d for d in declared if d[0] == owner] or declared
        elif len(receiver) >= 3 and receiver[-2].text in ('.', '->'):
            owner = self.receiver_class(src, pos, receiver[:-2], depth + 1)
            declared = [d for d in declared if d[0] == owner] or declared
        classes = {self.class_of(t) for _, t in declared}
        return classes.pop() if len(classes) == 1 else None

    @staticmethod
    def declarations(src, pos, name):
        """(index, type tokens) of each declaration of `name` above pos in its
        function (a local, a parameter), nearest first."""
        toks = src.toks
        for j in range(pos - 1, max(src.function_start(pos), 1) - 1, -1):
            if toks[j].text != name or j + 1 >= len(toks):
                continue
            if toks[j + 1].text not in ('=', '{', '(', ')', ',', ';'):
                continue
            found = type_before(toks, j)
            if found:
                yield j, found

    @classmethod
    def local_type(cls, src, pos, name):
        """The type tokens of the nearest declaration of `name` above pos, or
        None."""
        return next((found for _, found in cls.declarations(src, pos, name)), None)

    def resolve_local(self, src, pos, name, depth):
        toks = src.toks
        for j, found in self.declarations(src, pos, name):
            if [t.text for t in found] == ['auto'] and toks[j + 1].text == '=':
                end, level = j + 2, 0
                while end < len(toks):
                    t = toks[end].text
                    if t in '([{':
                        level += 1
                    elif t in ')]}':
                        level -= 1
                    elif t == ';' and level == 0:
                        break
                    end += 1
                return self.resolve(src, j, toks[j + 2:end], depth + 1)
            head, args = type_parts(found)
            if head == 'awaitable' and args:
                kind = self.kind_of_type(split_args(args)[0])
                return {kind}, name, f'{src.display}:{toks[j].line}'
            return set(), None, None
        return set(), None, None

    def findings(self):
        out = []
        for src in self.sources:
            toks = src.toks
            for i, t in enumerate(toks):
                if t.text != 'co_await' or not self._at_statement_start(toks, i):
                    continue
                operand = self._operand(toks, i)
                if operand is None:
                    continue
                kinds, name, where = self.resolve(src, i, operand)
                if 'result' in kinds:
                    out.append((src, t, name, where, kinds))
        return out


def collect(paths, root, excludes):
    files = []
    for path in paths:
        if os.path.isfile(path):
            files.append(path)
            continue
        for dirpath, dirnames, filenames in os.walk(path):
            dirnames[:] = sorted(d for d in dirnames
                                 if d != 'node_modules' and not d.startswith('.'))
            files.extend(os.path.join(dirpath, f) for f in sorted(filenames)
                         if f.endswith(EXTENSIONS))
    excludes = [os.path.abspath(e) for e in excludes]
    sources = []
    for f in files:
        a = os.path.abspath(f)
        if not any(a == e or a.startswith(e + os.sep) for e in excludes):
            sources.append(Source(f, os.path.relpath(a, root)))
    return sources


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('paths', nargs='+', help='files and folders to read')
    parser.add_argument('--root', default=os.getcwd(), help='file names are shown from here')
    parser.add_argument('--exclude', action='append', default=[], help='a file or folder to skip')
    parser.add_argument('--werror', action='store_true', help='report errors and fail')
    parser.add_argument('--stamp', help='a file to write when the check passes')
    parser.add_argument('--expect-marked', action='store_true',
                        help="the check's test: report exactly the lines marked // dropped")
    args = parser.parse_args(argv)

    sources = collect(args.paths, os.path.abspath(args.root), args.exclude)
    found = Checker(sources).findings()

    if args.expect_marked:
        got = {(s.display, t.line) for s, t, _, _, _ in found}
        want = {(s.display, n) for s in sources
                for n, text in enumerate(s.text.split('\n'), 1) if MARK.search(text)}
        for f, line in sorted(got - want):
            print(f'{f}:{line}: reported, but the line is not marked // dropped')
        for f, line in sorted(want - got):
            print(f'{f}:{line}: marked // dropped, but not reported')
        print(f'{len(got & want)} of {len(want)} marked statements reported, '
              f'{len(got - want)} unmarked ones reported')
        return 0 if want and got == want else 1

    severity, option = ('error', '-Werror=unused-result') if args.werror else ('warning',
                                                                               '-Wunused-result')
    for src, tok, name, where, kinds in found:
        also = '; the name is also declared returning another type' if 'other' in kinds else ''
        print(f"{src.display}:{tok.line}:{tok.col}: {severity}: ignoring the Result awaited from "
              f"'{name}' (declared at {where}{also}): handle its error, or drop it on purpose "
              f"with (void)co_await and a comment saying why [{option}]")
    if found and args.werror:
        return 1
    if args.stamp:
        with open(args.stamp, 'w', encoding='utf-8') as f:
            f.write(f'{len(found)}\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
