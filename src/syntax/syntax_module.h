// The C entry points of the syntax module (see syntax_module.cpp), and the token categories it
// reports: the usual hierarchy of code-token categories, one list shared with the colouring code.
#pragma once

#include <stddef.h>

#define LUMECT_SYNTAX_OK 0
#define LUMECT_SYNTAX_NO_LANGUAGE 1
#define LUMECT_SYNTAX_FAILED 2

// X(name) for every category, in the order of their numbers (Text is 0).
// clang-format off
#define LUMECT_SYNTAX_CATEGORIES(X)                                                            \
  X(Text) X(Whitespace) X(Error) X(Other)                                                      \
  X(Keyword) X(KeywordConstant) X(KeywordDeclaration) X(KeywordNamespace) X(KeywordPseudo)     \
  X(KeywordReserved) X(KeywordType)                                                            \
  X(Name) X(NameAttribute) X(NameBuiltin) X(NameBuiltinPseudo) X(NameClass) X(NameConstant)    \
  X(NameDecorator) X(NameEntity) X(NameException) X(NameFunction) X(NameFunctionMagic)         \
  X(NameKeyword) X(NameLabel) X(NameNamespace) X(NameOperator) X(NameOther) X(NamePseudo)      \
  X(NameProperty) X(NameTag) X(NameVariable) X(NameVariableAnonymous) X(NameVariableClass)     \
  X(NameVariableGlobal) X(NameVariableInstance) X(NameVariableMagic)                           \
  X(Literal) X(LiteralDate) X(LiteralOther)                                                    \
  X(LiteralString) X(LiteralStringAffix) X(LiteralStringAtom) X(LiteralStringBacktick)         \
  X(LiteralStringBoolean) X(LiteralStringChar) X(LiteralStringDelimiter) X(LiteralStringDoc)   \
  X(LiteralStringDouble) X(LiteralStringEscape) X(LiteralStringHeredoc)                        \
  X(LiteralStringInterpol) X(LiteralStringName) X(LiteralStringOther) X(LiteralStringRegex)    \
  X(LiteralStringSingle) X(LiteralStringSymbol)                                                \
  X(LiteralNumber) X(LiteralNumberBin) X(LiteralNumberFloat) X(LiteralNumberHex)               \
  X(LiteralNumberInteger) X(LiteralNumberIntegerLong) X(LiteralNumberOct) X(LiteralNumberByte) \
  X(Operator) X(OperatorWord) X(Punctuation)                                                   \
  X(Comment) X(CommentHashbang) X(CommentMultiline) X(CommentSingle) X(CommentSpecial)         \
  X(CommentPreproc) X(CommentPreprocFile)                                                      \
  X(Generic) X(GenericDeleted) X(GenericEmph) X(GenericError) X(GenericHeading)                \
  X(GenericInserted) X(GenericOutput) X(GenericPrompt) X(GenericStrong) X(GenericSubheading)   \
  X(GenericTraceback)
// clang-format on

#define LUMECT_SYNTAX_CATEGORY_ENUM(name) LUMECT_SYNTAX_##name,
enum { LUMECT_SYNTAX_CATEGORIES(LUMECT_SYNTAX_CATEGORY_ENUM) LUMECT_SYNTAX_CATEGORY_COUNT };
#undef LUMECT_SYNTAX_CATEGORY_ENUM

// One token: a category and a byte range of the text. The tokens of a split cover the text in
// order, without gaps, and no two neighbours share a category.
typedef struct {
  int category;
  size_t offset;
  size_t length;
} lumect_syntax_token;

extern "C" {
// Builds the language tables, so the first split does not pay for it. The tables are read-only
// once built: every entry point may be called from any thread at once.
int lumect_syntax_warm_up(void);
// Splits text (UTF-8; invalid bytes pass through as text) with the lexer of the language name;
// LUMECT_SYNTAX_NO_LANGUAGE when the module has no lexer for it. *tokens is allocated only on
// LUMECT_SYNTAX_OK; free it with lumect_syntax_free_tokens.
int lumect_syntax_tokenize(const char* language, const char* text, size_t size,
                           lumect_syntax_token** tokens, size_t* count);
void lumect_syntax_free_tokens(lumect_syntax_token* tokens);
}
