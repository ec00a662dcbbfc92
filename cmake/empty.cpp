// Placeholder so that a folder library with no sources yet still builds.
