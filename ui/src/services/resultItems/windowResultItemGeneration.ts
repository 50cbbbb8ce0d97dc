// The window's result-item generation: the output conversion services and collections behind its ports.
import { collectionRepository } from "../../data/collections/repository";
import { createResultItem } from "../outputConversionService";
import { countResultItemsUsingSource, createOutputSourceLink } from "../outputSourceLinkService";
import { createResultItemGenerationService } from "./resultItemGeneration";

export const resultItemGenerationService = createResultItemGenerationService({
  countResultItemsUsingSource,
  createResultItem,
  createSourceLink: createOutputSourceLink,
  getResultItem: (id) => collectionRepository("resultItems").getById(id),
  getSourceLink: (id) => collectionRepository("outputSourceLinks").getById(id),
});
