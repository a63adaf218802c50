// The names kova gives the files and directories of a run's results. A run
// replaces or removes only files of these names, a record of an interrupted
// commit is obeyed only where it names them, and an input file of one of
// these names is refused, since the run would replace or remove it.
#pragma once

#include <string>
#include <vector>

// Files of a run's result set: the summary files, the history files, the
// named tables, the search's lists and the checkpoint. A run's commit
// replaces the ones it writes and removes the rest, so that no file of an
// earlier run stands beside the new set.
bool IsResultSetName(const std::string& base);

// The directory of chain c (0-based) of a run with several chains.
std::string ChainDirectoryName(int c);
// Whether `base` is "chainN", N >= 1 written without leading zeros.
bool IsChainDirectoryName(const std::string& base);
// The chain directories in the working directory (not links to one), in
// the order of their names.
std::vector<std::string> ChainDirectoriesHere();

// The dump of the draw at which a covariance draw failed goes into this
// directory of its own (of the working directory, or of a chain's), so that
// it can never replace a file the run did not write.
extern const char* const kDumpDirectory;
bool IsDumpName(const std::string& base);

// Whether `path` (relative to the working directory) is one kova may replace
// or remove: a result-set file in the working directory or a chain's
// directory, or a dump file in a dump directory.
bool IsResultPath(const std::string& path);
