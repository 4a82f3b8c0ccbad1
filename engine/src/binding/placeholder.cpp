// Replaced by the binding layer.
