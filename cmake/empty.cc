// Anchor source of libraries assembled from static archives.
