#pragma once

#include <array>
#include <string_view>

#include "core/error.hpp"

// Error values created once at start and compared by identity (Error::is) wherever they are used.
namespace pernu::errors {

const Error& noDiscoveryResults();  // also the in-memory store's "not found"
const Error& noSuchMethod();        // the API answers 405
const Error& badRequest();          // the API answers 400
const Error& forbidden();           // the API answers 403
const Error& notFound();            // a record the request names is not there: the API answers 404
const Error& conflict();            // the request collides with the record's state: the API answers 409
const Error& passwordTooShort();
const Error& invalidAttributeType();
const Error& remove();  // a template operation asks for its key to be removed
const Error& startingUp();
const Error& unknownOperation();

// The template operations a store accepts.
inline constexpr std::array<std::string_view, 2> kTemplateOperations{"remove", "set"};
bool isTemplateOperation(std::string_view op);

}  // namespace pernu::errors
