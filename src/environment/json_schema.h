// A small JSON-schema validator for the arguments of plugin tools: the keywords type, enum,
// required, properties, items, minimum, maximum, exclusiveMinimum, exclusiveMaximum, minLength,
// maxLength, minItems and maxItems, with boolean subschemas, as the current drafts define them
// (an integer is any number without a fraction; items is one schema for every element).
//
// Keywords that only annotate (title, description, default, examples, format, $schema, $id,
// $comment, $defs, definitions) are accepted and ignored, as are keywords no draft defines. A
// schema that uses an assertion or applicator keyword outside the subset (pattern, allOf, $ref,
// additionalProperties, ...) is refused when it is compiled rather than half enforced.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace lumect::environment {

// The structural check of a schema's type and subschema keywords, in this order: "type" (a text
// or a non-empty list of the seven type names), the object-valued keywords (properties,
// patternProperties, $defs, definitions, dependentSchemas: objects of subschemas), the single
// subschemas (items, additionalItems, additionalProperties, contains, not, if, then, else,
// unevaluatedItems, unevaluatedProperties, propertyNames) and the list-valued ones (allOf, anyOf,
// oneOf, prefixItems). The first failure is returned.
base::Status validateSchemaTypes(const base::Json& schema);
// A boolean, or an object that passes validateSchemaTypes; else "subschema must be an object or
// boolean".
base::Status validateSubschema(const base::Json& value);

// A schema checked to be within the subset above, with well-formed keyword values.
class Schema {
 public:
  // Validates the instance; every violation found is one line of the error, naming the place as
  // a JSON pointer ("/count: expected integer, got number").
  base::Status Validate(const base::Json& instance) const;
  const base::Json& Document() const { return schema_; }

 private:
  friend base::Result<Schema> CompileSchema(const base::Json& schema);
  explicit Schema(base::Json schema) : schema_(std::move(schema)) {}
  base::Json schema_;
};

// Checks the schema (a boolean or an object) and every subschema in it.
base::Result<Schema> CompileSchema(const base::Json& schema);

// JSON equality with numbers compared by value and objects by their members, whatever their
// order.
bool JsonEqual(const base::Json& a, const base::Json& b);

}  // namespace lumect::environment
