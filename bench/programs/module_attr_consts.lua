return { K = 3 }
