print("Hello from Ombrel")
