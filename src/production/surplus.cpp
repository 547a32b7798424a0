// Placeholder until this model is built.
