// Validates an OpenAPI document with @apidevtools/swagger-parser: the
// document against the OpenAPI 3.0 schema, every $ref resolved, and the
// validator's own checks (unique operation ids, path parameters, ...).
// Prints "valid" or the validator's message and exits non-zero.
//
//   node tests/openapi/validate.mjs http://127.0.0.1:8000/openapi.json
import SwaggerParser from "@apidevtools/swagger-parser";

const [url] = process.argv.slice(2);
const response = await fetch(url);
if (!response.ok) {
  console.error(`GET ${url}: ${response.status}`);
  process.exit(2);
}
const document = await response.json();
try {
  await SwaggerParser.validate(document);
  console.log("valid");
} catch (error) {
  console.error(error.message);
  process.exit(1);
}
