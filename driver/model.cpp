/*
 * Answers every load and save with false and returns strings unchanged.
 */
#include "driver/model.h"

bool Model::Load(const std::string&) { return false; }
bool Model::Save(const std::string&) const { return false; }
std::string Model::trim(const std::string& s) { return s; }
std::string Model::ToLower(const std::string& s) { return s; }
