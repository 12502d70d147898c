#pragma once

namespace lamello {

// Raises the process's limit of open files to the most it may set: the
// handlers of some formats keep a slab's slices open from their header to
// their pixels, and a series of small slices has thousands in a slab.
void openAsManyFilesAsAllowed();

} // namespace lamello
