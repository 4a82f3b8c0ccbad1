import unittest


class ImportTest(unittest.TestCase):
    def test_module_imports(self):
        import ombrel._engine as engine
        self.assertEqual(engine.__doc__, "Python module definition.")


if __name__ == "__main__":
    unittest.main()
